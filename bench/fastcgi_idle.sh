#!/usr/bin/env bash
# A pool of 4 processes of the program (spawn-fcgi -F 4, the sample
# database) against 1,000 idle connections and 100 that send a request a
# byte a second: a form asked meanwhile must be answered within 2 s
# (bench/fastcgi_idle.py does the asking).
#   bench/fastcgi_idle.sh [--idle N] [--slow N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILMARO_BUILD_DIR:-$root/build}
work=$build/bench/fastcgi-idle
rm -rf "$work" && mkdir -p "$work"
"$build/quilmaro-import" "$root/tests/fixtures/ssc-sample.sql" "$work/ssc.db" 2>/dev/null
install -m 0644 "$root/deploy/templates/arriba.html" "$root/deploy/templates/abajo.html" "$work/"
cp "$build/quilmaro.exe" "$work/"
ulimit -n "$(ulimit -Hn)"
spawn-fcgi -s "$work/pool.sock" -F 4 -d "$work" -P "$work/pool.pids" -- \
  /usr/bin/env QUILMARO_DB="$work/ssc.db" QUILMARO_HOST=127.0.0.1 QUILMARO_TIME_LIMIT=30 \
  "$work/quilmaro.exe" >/dev/null
trap 'while read -r pid || [[ -n $pid ]]; do kill "$pid" 2>/dev/null || true; done < "$work/pool.pids"' EXIT
python3 "$root/bench/fastcgi_idle.py" "$work/pool.sock" "$@"
