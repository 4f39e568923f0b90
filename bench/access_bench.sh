#!/usr/bin/env bash
# POST latency and peak memory of the hours report on an Access file read
# directly and on the SQLite database quilmaro-import makes of it, at the
# sample's size and at larger sizes made by bench/access_grow.cc.
#
#   bench/access_bench.sh [BUILD_DIR] [FACTOR...]     (default: build 1 20 200)
#
# Needs hyperfine and a C++ compiler (scripts/install-deps). The request is a
# "post" in small letters with the ID in QUERY_STRING: the same routing and
# statements as a POST, with no body to feed through hyperfine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true
factors=("$@")
((${#factors[@]})) || factors=(1 20 200)
exe=$build/quilmaro.exe importer=$build/quilmaro-import
for f in "$exe" "$importer" "$build/quilmaro-access.so"; do
  [[ -e $f ]] || { echo "access_bench: $f missing; build first" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "access_bench: hyperfine missing (scripts/install-deps)" >&2; exit 1; }

work=$(mktemp -d /tmp/quilmaro-access-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
c++ -std=c++20 -O2 -o "$work/access_grow" "$root/bench/access_grow.cc"
c++ -std=c++20 -O2 -o "$work/peak_rss" "$root/bench/peak_rss.cc"
printf 'Content-Type: text/html\r\n\r\n' >"$work/arriba.html"
: >"$work/abajo.html"
cd "$work"

export REQUEST_METHOD=post QUERY_STRING=Matricula=123456 SCRIPT_NAME=/cgi-bin/quilmaro/quilmaro.exe
export QUILMARO_HOST=bench.invalid

# Mean and standard deviation in ms of a run of the program on $1.
latency() {
  QUILMARO_DB=$1 hyperfine -N --warmup 10 --runs "$2" --export-json "$work/h.json" "$exe" \
    >/dev/null 2>&1
  sed -n 's/.*"mean": *\([0-9.e-]*\).*/\1/p; s/.*"stddev": *\([0-9.e-]*\).*/\1/p' "$work/h.json" |
    head -2 | awk 'NR==1{m=$1*1000} NR==2{s=$1*1000} END{printf "%7.2f ± %5.2f", m, s}'
}

printf '%-7s %10s %9s | %-16s %-16s | %-15s %s\n' factor "mdb bytes" "rows" \
  "mdb POST ms" "sqlite POST ms" "mdb RSS KiB" "sqlite RSS KiB"
for factor in "${factors[@]}"; do
  "$work/access_grow" "$root/tests/fixtures/ssc-sample.mdb" "$work/x$factor.mdb" "$factor" >/dev/null
  "$importer" "$work/x$factor.mdb" "$work/x$factor.db" 2>"$work/import.log"
  rows=$(sed -n 's/^Done: \([0-9]*\) rows.*/\1/p' "$work/import.log")
  # the report must not depend on the source
  cmp -s <(QUILMARO_DB=$work/x$factor.mdb "$exe") <(QUILMARO_DB=$work/x$factor.db "$exe") ||
    { echo "access_bench: reports differ at factor $factor" >&2; exit 1; }
  runs=$((factor >= 100 ? 30 : 200))
  mdb_ms=$(latency "$work/x$factor.mdb" "$runs")
  db_ms=$(latency "$work/x$factor.db" 500)
  read -r mdb_own mdb_all < <(QUILMARO_DB=$work/x$factor.mdb "$work/peak_rss" "$exe")
  read -r db_own _ < <(QUILMARO_DB=$work/x$factor.db "$work/peak_rss" "$exe")
  printf '%-7s %10s %9s | %-16s %-16s | %6s (%6s) %s\n' "x$factor" \
    "$(stat -c %s "$work/x$factor.mdb")" "$rows" "$mdb_ms" "$db_ms" "$mdb_own" "$mdb_all" "$db_own"
done
echo "mdb RSS: the program's own peak (in brackets: the largest of it and its reader process)."
