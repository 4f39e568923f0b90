#!/usr/bin/env bash
# Hostile peers and what they cost a pool of the program (spawn-fcgi, the
# sample database; bench/fastcgi_hostile.py does the peers and the asking):
#   begun    one process, 10,000 peers that each begin a 65,535-byte record
#            and stop: peak RSS at most 96 MiB, 16 MiB 5 s after they close,
#            every GET meanwhile within 100 ms;
#   readers  a pool of 4 (--processes), 4 peers (--peers) that ask for a
#            17 MB report (300,000 rows of student 123456) and never read:
#            a GET within 1 s, then each within 100 ms (the time limit is
#            10 s: a build whose slow peers hold their processes shows it).
#   bench/fastcgi_hostile.sh begun|readers [--processes N] [fastcgi_hostile.py's options]
# QUILMARO_EXE: another build's quilmaro.exe, to compare.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILMARO_BUILD_DIR:-$root/build}
mode=${1:?begun or readers}; shift
processes=$([[ $mode == begun ]] && echo 1 || echo 4)
if [[ ${1:-} == --processes ]]; then processes=${2:?}; shift 2; fi
work=$build/bench/fastcgi-hostile
rm -rf "$work" && mkdir -p "$work"
"$build/quilmaro-import" "$root/tests/fixtures/ssc-sample.sql" "$work/ssc.db" 2>/dev/null
if [[ $mode == readers ]]; then
  sqlite3 "$work/ssc.db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)
    INSERT INTO registro (matricula, periodo, id_institucion, semestre, horas, cf)
    SELECT 123456, '2020-2', 28, '7', 1, 1 FROM n"
fi
install -m 0644 "$root/deploy/templates/arriba.html" "$root/deploy/templates/abajo.html" "$work/"
cp "${QUILMARO_EXE:-$build/quilmaro.exe}" "$work/quilmaro.exe"
ulimit -n "$(ulimit -Hn)"
spawn-fcgi -s "$work/pool.sock" -F "$processes" -d "$work" -P "$work/pool.pids" -- \
  /usr/bin/env QUILMARO_DB="$work/ssc.db" QUILMARO_HOST=127.0.0.1 QUILMARO_TIME_LIMIT=10 \
  "$work/quilmaro.exe" >/dev/null
trap 'while read -r pid || [[ -n $pid ]]; do kill "$pid" 2>/dev/null || true; done < "$work/pool.pids"' EXIT
sleep 0.2
python3 "$root/bench/fastcgi_hostile.py" "$work/pool.sock" "$work/pool.pids" "$mode" "$@"
