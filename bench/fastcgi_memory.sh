#!/usr/bin/env bash
# Memory of a long-lived process: one process of the program as FastCGI
# behind lighttpd (bench/fastcgi_site.sh with a pool of one) serves mixed
# requests (a quarter GET, the rest POST for random students of the sample
# database, error pages included; every response checked by bench/load.lua)
# until it has served --requests (200000) in all. Its peak resident set
# (VmHWM) after the first 1,000 or so and after the last must lie within
# 1 MiB of each other.
#   bench/fastcgi_memory.sh [--requests N]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILMARO_BUILD_DIR:-$root/build}
requests=200000
while (($#)); do
  case $1 in
    --requests) requests=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,9s/^# \{0,1\}//p' "$0"; exit 0 ;;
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
