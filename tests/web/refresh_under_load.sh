#!/usr/bin/env bash
# The documented refresh under load: lighttpd serves the hours query to wrk
# (64 connections, a quarter GET and the rest POST, every response checked
# byte for byte by bench/load.lua) while the importer replaces the live
# database by renaming, again and again, and both templates are replaced
# the same way. Not one error page, failed request or wrong byte may show.
#   tests/web/refresh_under_load.sh [SECONDS]     (default 20)
# Needs QUILMARO_EXE, QUILMARO_IMPORT and LIGHTTPD (set by CTest).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-20}
exe=${QUILMARO_EXE:?} importer=${QUILMARO_IMPORT:?} lighttpd=${LIGHTTPD:-lighttpd}
command -v wrk >/dev/null || { echo "refresh: wrk missing; run scripts/install-deps" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  # The refreshers stop at the end of their round (killing one would leave
  # its importer writing into the folder being removed); lighttpd is killed.
  touch "$work/stop"
  local pid
  for pid in "${pids[@]}"; do
    [[ -n ${refreshers[$pid]:-} ]] || kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
declare -A refreshers
trap cleanup EXIT

source "$root/bench/ports.sh"
port=$(free_port)
site=$work/site
"$root/scripts/make-site" --exe "$exe" --import "$importer" --port "$port" "$site" 2>/dev/null
cgi=$site/htdocs/cgi-bin/quilmaro
db=$site/data/ssc.db
url=http://127.0.0.1:$port/cgi-bin/quilmaro/quilmaro.exe

# Expected bodies: direct runs, as lighttpd runs the program.
mkdir -p "$work/expected"
run_direct() {  # run_direct METHOD [BODY]
  local body=${2:-}
  (cd "$cgi" && env -i REQUEST_METHOD="$1" SCRIPT_NAME=/cgi-bin/quilmaro/quilmaro.exe \
    CONTENT_LENGTH=${#body} CONTENT_TYPE=application/x-www-form-urlencoded \
    QUILMARO_HOST="127.0.0.1:$port" QUILMARO_DB="$db" QUILMARO_ADMIN=webmaster@localhost \
    ./quilmaro.exe <<<"$body" || true) | sed -e '1,/^\r$/d'
}
grep -o "INSERT INTO alumno (matricula, [a-z_, ]*) VALUES ([0-9-]*" \
  "$root/tests/fixtures/ssc-sample.sql" | grep -o '[0-9-]*$' | sort -u > "$work/expected/ids"
run_direct GET > "$work/expected/GET.body"
while read -r id; do
  run_direct POST "Matricula=$id" > "$work/expected/$id.body"
done < "$work/expected/ids"

"$lighttpd" -f "$site/lighttpd.conf"
pids+=("$(<"$site/lighttpd.pid")")
for _ in $(seq 100); do curl -fso /dev/null "$url" && break; sleep 0.1; done

# The refreshers: the same data each time, so that every page stays right.
sample=$root/tests/fixtures/ssc-sample.sql
( until [[ -e $work/stop ]]; do "$importer" "$sample" "$db" 2>/dev/null; echo >> "$work/imports"; done ) &
pids+=($!) refreshers[$!]=1
( until [[ -e $work/stop ]]; do
    for t in arriba.html abajo.html; do
      cp "$cgi/$t" "$cgi/$t.new" && mv "$cgi/$t.new" "$cgi/$t"
    done
    echo >> "$work/template-swaps"
  done ) &
pids+=($!) refreshers[$!]=1

line=$(wrk -t 4 -c 64 -d "${seconds}s" --timeout 5s -s "$root/bench/load.lua" "$url" -- \
  "$work/expected" mix | grep '^RESULT')
imports=$(wc -l < "$work/imports")
swaps=$(wc -l < "$work/template-swaps")
echo "$line imports=$imports template_swaps=$swaps"

declare -A r
for pair in ${line#RESULT }; do r[${pair%%=*}]=${pair#*=}; done
bad=$((r[non2xx] + r[socket_errors] + r[timeouts] + r[wrong]))
if ((bad > 0 || r[checked] == 0 || imports < 2)); then
  echo "refresh: $bad failed or wrong responses of ${r[checked]} under $imports imports" >&2
  grep -i error "$site/error.log" | tail -5 >&2 || true
  for f in "$work"/expected/wrong-*; do
    [[ -e $f ]] || continue
    echo "refresh: a wrong response ($(basename "$f")), its first 40 lines:" >&2
    head -n 40 "$f" >&2
  done
  exit 1
fi
echo "refresh: ${r[checked]} responses checked, none wrong, under $imports imports and $swaps template swaps"
