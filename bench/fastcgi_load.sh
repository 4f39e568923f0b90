#!/usr/bin/env bash
# Load test of the FastCGI topology: one lighttpd (the shipped configuration,
# one worker per CPU) on a free loopback port, serving side by side
#   cgi-floor   the one-write CGI floor (bench/floor.c)
#   cgi         the program as CGI (build/quilmaro.exe)
#   fcgi-floor  the FastCGI floor on libfcgi, one write per response
#               (bench/fcgi_floor.c)
#   php-fpm     the same page in PHP (bench/php/quilmaro.php) under php-fpm
#   fcgi        the program as FastCGI (bench/fastcgi_site.sh starts its pool)
#   fcgi-spawned  the same, spawned by lighttpd (bin-path, max-procs N)
# every FastCGI program as php-fpm runs its pool: N processes on one Unix
# socket (spawn-fcgi -F N; php-fpm pm = static, pm.max_children = N).
#
#   bench/fastcgi_load.sh [--duration SECONDS] [--rounds N] [--threads N]
#                         [--workers N] [--targets "T1 T2 ..."]
#                         [--front lighttpd|nginx|both] [--other EXE]
#                         [--think-ms N]
#
# --other EXE adds the target fcgi-other: another build of the program (the
# one before a change, say), its own pool of N on its own socket, measured
# in the same rounds as the others.
# --front nginx (or both) serves the FastCGI targets (fcgi-floor, php-fpm,
# fcgi) through nginx as well, with as many workers as lighttpd, on the same
# sockets and pools, in the same rounds: each round runs every front and
# target in turn, so that the machine's load falls on them alike.
# In each of --rounds (3) rounds, for 16 and 64 connections, GET (the form)
# and POST (the floors: the report of 123456; the others: random students of
# the sample database, notices and error pages included), each target in
# turn for --duration (5) seconds with wrk. Every response is checked
# against the direct run of the program for its request (bench/load.lua);
# before the load, curl compares the form and every report of each target.
# Reports the median over the rounds of requests/s and of p99 latency, the
# errors and wrong responses over all rounds, and the program's targets: GET
# at least 0.8 of the FastCGI floor, POST at least 2 times php-fpm and 3
# times the CGI floor, at both connection counts; and against the FastCGI
# floor through the same server: GET at least 0.95, POST at least 0.9 of its
# requests/s, and p99 at 64 connections at most 1.3 times its p99.
# --workers sets N (15). --think-ms N makes each wrk connection wait N ms
# after a response before its next request, so that every target gets about
# the same offered load and the tails compare at equal load; the ratios of
# requests/s then say little.
# QUILMARO_BUILD_DIR chooses another build folder than build/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILMARO_BUILD_DIR:-$root/build}
duration=5
rounds=3
threads=4
fastcgi_workers=15
only=
front=lighttpd
while (($#)); do
  case $1 in
    --targets) only=${2:?}; shift 2 ;;
    --front) front=${2:?}; shift 2 ;;
    --other) other_program=$(realpath "${2:?}"); shift 2 ;;
    --duration) duration=${2:?}; shift 2 ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    --threads) threads=${2:?}; shift 2 ;;
    --workers) fastcgi_workers=${2:?}; shift 2 ;;
    --think-ms) export BENCH_THINK_MS=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,44s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "fastcgi_load: unknown argument $1" >&2; exit 2 ;;
  esac
done
command -v wrk >/dev/null || { echo "fastcgi_load: wrk missing; run scripts/install-deps" >&2; exit 1; }

work=$build/bench/fastcgi-load
source "$root/bench/fastcgi_site.sh"
start_fastcgi_site

targets=(cgi-floor cgi fcgi-floor php-fpm)
((${#program_fastcgi_command[@]})) && targets+=(fcgi fcgi-spawned)
[[ -n ${other_program:-} ]] && targets+=(fcgi-other)
[[ -n $only ]] && read -r -a targets <<<"$only"
# nginx in front of the same FastCGI sockets, as many workers as lighttpd.
fronts=()
[[ $front == lighttpd || $front == both ]] && fronts+=(lighttpd)
if [[ $front == nginx || $front == both ]]; then
  nginx=$(PATH=$PATH:/usr/sbin command -v nginx) ||
    { echo "fastcgi_load: nginx missing; run scripts/install-deps" >&2; exit 1; }
  nginx_port=$(free_port)
  workers=$(awk '/^server.max-worker/ { print $3 }' "$site/lighttpd.conf")
  mkdir -p "$work/run/nginx"
  fcgi_location() {  # fcgi_location PREFIX SOCKET
    printf '    location %s {\n      include /etc/nginx/fastcgi_params;\n' "$1"
    printf '      fastcgi_param SCRIPT_NAME $fastcgi_script_name;\n'
    printf '      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n'
    printf '      fastcgi_pass unix:%s;\n    }\n' "$2"
  }
  cat > "$work/run/nginx.conf" <<CONF
$( (($(id -u) == 0)) && echo "user root;")
worker_processes ${workers:-$(nproc)};
pid $work/run/nginx.pid;
error_log $work/run/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/run/nginx/body;
  fastcgi_temp_path $work/run/nginx/fastcgi;
  proxy_temp_path $work/run/nginx/proxy;
  uwsgi_temp_path $work/run/nginx/uwsgi;
  scgi_temp_path $work/run/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $site/htdocs;
$(fcgi_location /fcgi/floor/ "$work/run/floor.sock")
$(fcgi_location /fcgi/quilmaro/ "$work/run/program.sock")
$(fcgi_location /php/ "$work/run/php.sock")
$(fcgi_location /fcgi-other/quilmaro/ "$work/run/other.sock")
  }
}
CONF
  "$nginx" -c "$work/run/nginx.conf" -p "$work/run/nginx"
  for _ in $(seq 50); do [[ -s $work/run/nginx.pid ]] && break; sleep 0.1; done
  fastcgi_pids+=("$(<"$work/run/nginx.pid")")
  fronts+=(nginx)
fi
declare -A front_base=([lighttpd]=$base [nginx]=http://127.0.0.1:${nginx_port:-0})
# Through nginx: the FastCGI targets only.
served_by() { [[ $1 == lighttpd || $2 == fcgi-floor || $2 == php-fpm || $2 == fcgi || $2 == fcgi-other ]]; }
declare -A path=([cgi-floor]=/cgi-bin/floor/quilmaro.exe [cgi]=/cgi-bin/quilmaro/quilmaro.exe
                 [fcgi-floor]=/fcgi/floor/quilmaro.exe [php-fpm]=/php/quilmaro.php
                 [fcgi]=/fcgi/quilmaro/quilmaro.exe [fcgi-spawned]=/fcgi-spawned/quilmaro/quilmaro.exe
                 [fcgi-other]=/fcgi-other/quilmaro/quilmaro.exe)
is_floor() { [[ $1 == *floor ]]; }

results=$work/results.txt
raw=$work/raw.txt
: > "$raw"
{
  echo "$(lighttpd -v 2>/dev/null | head -1 | cut -d' ' -f1)," \
       "$(grep '^server.max-worker' "$site/lighttpd.conf" | tr -s ' ')," \
       "$fastcgi_workers FastCGI processes each, $(nproc) CPUs, wrk -t $threads, ${duration} s a run"
} | tee "$results"

curl_wrong=0
for f in "${fronts[@]}"; do
  for t in "${targets[@]}"; do
    served_by "$f" "$t" || continue
    floor=
    is_floor "$t" && floor=floor
    n=$(check_pages "${front_base[$f]}${path[$t]}" $floor)
    echo "curl: $f $t serves the direct runs' pages, $n differ" | tee -a "$results"
    curl_wrong=$((curl_wrong + n))
  done
done

printf '%-5s %-21s %-4s %5s %8s %8s %8s %8s %7s %7s %9s %6s\n' round target mode conns req/s \
  p50_ms p99_ms max_ms non2xx sockerr checked wrong | tee -a "$results"
for round in $(seq "$rounds"); do
  for conns in 16 64; do
    for mode in get post; do
      for f in "${fronts[@]}"; do
      for t in "${targets[@]}"; do
        served_by "$f" "$t" || continue
        name=$t
        [[ $f == lighttpd ]] || name=$f:$t
        extra=
        is_floor "$t" && extra=floor
        c=$threads
        ((c > conns)) && c=$conns
        line=$(wrk -t "$c" -c "$conns" -d "${duration}s" --timeout 5s -s "$root/bench/fastcgi_load.lua" \
          "${front_base[$f]}${path[$t]}" -- "$expected" "$mode" $extra | grep '^RESULT')
        declare -A r=()
        for pair in ${line#RESULT }; do r[${pair%%=*}]=${pair#*=}; done
        printf '%-5s %-21s %-4s %5s %8s %8s %8s %8s %7s %7s %9s %6s\n' "$round" "$name" "$mode" "$conns" \
          "${r[rps]}" "${r[p50_ms]}" "${r[p99_ms]}" "${r[max_ms]}" "${r[non2xx]}" \
          "$((r[socket_errors] + r[timeouts]))" "${r[checked]}" "${r[wrong]}" | tee -a "$results"
        echo "$name $mode $conns $round ${line#RESULT }" >> "$raw"
      done
      done
    done
  done
done

# Medians over the rounds, errors summed.
echo | tee -a "$results"
awk -v curl_wrong="$curl_wrong" '
  function field(line, name,   i, n, kv) {
    n = split(line, kv, " ")
    for (i = 5; i <= n; i++) if (index(kv[i], name "=") == 1) return substr(kv[i], length(name) + 2)
  }
  function median(list,   a, n, i, j, x) {
    n = split(substr(list, 2), a, " ")
    for (i = 2; i <= n; i++) { x = a[i] + 0; for (j = i - 1; j > 0 && a[j] + 0 > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    key = $1 " " $2 " " $3
    if (!(key in rps)) order[++keys] = key
    rps[key] = rps[key] " " field($0, "rps"); p99[key] = p99[key] " " field($0, "p99_ms")
    bad[key] += field($0, "non2xx") + field($0, "socket_errors") + field($0, "timeouts") + field($0, "wrong")
    checked[key] += field($0, "checked")
  }
  END {
    printf "%-21s %-4s %5s %12s %10s %10s %14s\n", "target", "mode", "conns", "median_req/s", "median_p99", "rounds", "bad/checked"
    for (k = 1; k <= keys; k++) {
      split(order[k], f, " ")
      printf "%-21s %-4s %5s %12.0f %10.2f %10s %14s\n", f[1], f[2], f[3], median(rps[order[k]]), \
        median(p99[order[k]]), substr(rps[order[k]], 2), bad[order[k]] "/" checked[order[k]]
      total_bad += bad[order[k]]
    }
    printf "errors and wrong responses, all runs: %d; pages that differ before the load: %d: %s\n", \
      total_bad, curl_wrong, (total_bad + curl_wrong == 0 ? "ok" : "MISSED")
    # The targets of the program as FastCGI, on the medians.
    # Against the FastCGI floor through the same server.
    for (fr = 1; fr <= 2; fr++) {
      pre = fr == 1 ? "" : "nginx:"
      for (c = 16; c <= 64; c *= 4) {
        if (!((pre "fcgi get " c) in rps) || !((pre "fcgi-floor get " c) in rps)) continue
        g = median(rps[pre "fcgi get " c]) / median(rps[pre "fcgi-floor get " c])
        p = median(rps[pre "fcgi post " c]) / median(rps[pre "fcgi-floor post " c])
        printf "%s%d connections against the FastCGI floor: GET %.2f (target 0.95): %s; POST %.2f (target 0.9): %s", \
          (pre == "" ? "lighttpd, " : "nginx, "), c, g, (g >= 0.95 ? "ok" : "MISSED"), p, (p >= 0.9 ? "ok" : "MISSED")
        if (c == 64) {
          pg = median(p99[pre "fcgi get " c]) / median(p99[pre "fcgi-floor get " c])
          pp = median(p99[pre "fcgi post " c]) / median(p99[pre "fcgi-floor post " c])
          printf "; p99 GET %.2f, POST %.2f of the floor'"'"'s (target 1.3): %s", pg, pp, \
            (pg <= 1.3 && pp <= 1.3 ? "ok" : "MISSED")
        }
        printf "\n"
      }
    }
    for (c = 16; c <= 64; c *= 4) {
      if (!(("fcgi get " c) in rps) || !(("php-fpm post " c) in rps) || !(("cgi-floor post " c) in rps)) break
      g = median(rps["fcgi get " c]) / median(rps["fcgi-floor get " c])
      p = median(rps["fcgi post " c]) / median(rps["php-fpm post " c])
      q = median(rps["fcgi post " c]) / median(rps["cgi-floor post " c])
      printf "%d connections: GET %.2f of the FastCGI floor (target 0.8): %s; POST %.2f of php-fpm (target 2): %s, %.2f of the CGI floor (target 3): %s\n", \
        c, g, (g >= 0.8 ? "ok" : "MISSED"), p, (p >= 2 ? "ok" : "MISSED"), q, (q >= 3 ? "ok" : "MISSED")
    }
  }' "$raw" | tee -a "$results"
echo "figures in $results"
