#!/usr/bin/env bash
# Memory of a long-lived process: one process of the program as FastCGI
# behind lighttpd (bench/fastcgi_site.sh with a pool of one) serves mixed
# requests (a quarter GET, the rest POST for random students of the sample
# database, error pages included; every response checked by bench/load.lua)
# until it has served --requests (200000) in all. Its peak resident set
# (VmHWM) after the first 1,000 or so and after the last must lie within
# 1 MiB of each other.
# With --report-rows N it measures one large page instead: N more rows of
# student 123456 are put in the database (renamed over it, as an import
# does), the report is asked once through lighttpd and compared with the
# direct run's bytes, and the process's peak resident set must stay within
# 64 MiB and its resident set after the request within 16 MiB (on 300,000
# rows the page is about 17 MB).
#   bench/fastcgi_memory.sh [--requests N | --report-rows N]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILMARO_BUILD_DIR:-$root/build}
requests=200000
report_rows=0
while (($#)); do
  case $1 in
    --requests) requests=${2:?}; shift 2 ;;
    --report-rows) report_rows=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "fastcgi_memory: unknown argument $1" >&2; exit 2 ;;
  esac
done
command -v wrk >/dev/null || { echo "fastcgi_memory: wrk missing; run scripts/install-deps" >&2; exit 1; }

work=$build/bench/fastcgi-memory
fastcgi_workers=1
source "$root/bench/fastcgi_site.sh"
start_fastcgi_site
pid=$(<"$work/run/program.pids")
url=$base/fcgi/quilmaro/quilmaro.exe

# kB of a line of /proc/PID/status
status_kb() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$pid/status"; }

if ((report_rows > 0)); then
  echo "before: peak $(status_kb VmHWM) kB, resident $(status_kb VmRSS) kB"
  big=$site/data/big.db
  cp "$site/data/ssc.db" "$big"
  # One institution and period of 123456 that the report joins, row after row.
  sqlite3 "$big" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $report_rows)
    INSERT INTO registro (matricula, periodo, id_institucion, semestre, horas, cf)
    SELECT 123456, '2020-2', 28, '7', 1, 1 FROM n"
  mv "$big" "$site/data/ssc.db"
  run_direct POST "Matricula=123456" | sed -e '1,/^\r$/d' > "$work/big.body"
  start=$(date +%s.%N)
  curl -fsS --data "Matricula=123456" "$url" > "$work/big.out"
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  sleep 0.2
  hwm=$(status_kb VmHWM) rss=$(status_kb VmRSS)
  echo "after: anonymous $(status_kb RssAnon) kB, file pages $(status_kb RssFile) kB"
  # The file pages are mostly the database read in place through SQLite's
  # mapping: the page cache, shared by the pool, and the database's size.
  mapped=$(awk -v db="$site/data/ssc.db" '/^[0-9a-f]+-/ { m = ($NF == db) } m && $1 == "Rss:" { n += $2 } END { print n + 0 }' "/proc/$pid/smaps")
  echo "of the file pages, the database's mapping: $mapped kB"
  same=$(cmp -s "$work/big.out" "$work/big.body" && echo "the direct run's bytes" || echo "DIFFERENT bytes")
  echo "a report of $(stat -c %s "$work/big.out") bytes in $seconds s: $same"
  echo "peak $hwm kB (target at most 65536): $( ((hwm <= 65536)) && echo ok || echo MISSED)"
  echo "resident after $rss kB (target at most 16384): $( ((rss <= 16384)) && echo ok || echo MISSED)"
  # The next usual page from the same process.
  curl -fsS --data "Matricula=234567" "$url" | cmp -s - "$expected/234567.body" &&
    echo "the next report: ok" || echo "the next report: DIFFERENT"
  exit 0
fi

served=0 bad=0
drive() {  # drive SECONDS: a run of wrk, its requests added to served
  local line
  line=$(wrk -t 2 -c 8 -d "${1}s" --timeout 5s -s "$root/bench/load.lua" "$url" -- \
    "$expected" mix | grep '^RESULT')
  local -A r=()
  local pair
  for pair in ${line#RESULT }; do r[${pair%%=*}]=${pair#*=}; done
  served=$((served + r[checked]))
  bad=$((bad + r[non2xx] + r[socket_errors] + r[timeouts] + r[wrong]))
}

while ((served < 1000)); do drive 1; done
first_served=$served first_hwm=$(status_kb VmHWM) first_rss=$(status_kb VmRSS)
echo "after $first_served requests: peak $first_hwm kB, resident $first_rss kB"
while ((served < requests)); do
  drive 10
  echo "after $served requests: peak $(status_kb VmHWM) kB, resident $(status_kb VmRSS) kB"
done
last_hwm=$(status_kb VmHWM)
growth=$((last_hwm - first_hwm))
echo "peak grew by $growth kB over $((served - first_served)) requests (target at most 1024 kB):" \
  "$( ((growth <= 1024)) && echo ok || echo MISSED)"
echo "errors and wrong responses: $bad: $( ((bad == 0)) && echo ok || echo MISSED)"
