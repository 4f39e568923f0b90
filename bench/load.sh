#!/usr/bin/env bash
# Load test: the hours query served by lighttpd on a loopback port, with the
# shipped configuration (scripts/make-site), driven by wrk; side by side the
# floor of any CGI program (bench/floor.c, one write of the same bytes)
# under the same server configuration on a second port.
#
#   bench/load.sh [--duration SECONDS] [--post-duration SECONDS] [--rounds N]
#                 [--threads N] [--workers N] [--floor-per-line]
#
# Runs, each for the program and then the floor:
#   mix   64 connections, --duration (30 s): a quarter GET, the rest POST for
#         random student IDs of the sample database
#   post  16 and 64 connections, --post-duration (6 s): POSTs alone, in
#         --rounds (5) rounds that alternate the program and the floor, so
#         that a busy machine's drift falls on both alike
# Every response is checked against the body that a direct run of the
# program gives for its request (bench/load.lua), and afterwards curl
# fetches each student's report once more for a byte-for-byte comparison.
# Reports requests/s, latency percentiles, non-2xx responses, socket errors
# and wrong responses, and checks the targets: no error and no wrong
# response in the mix; POST requests/s at least 0.8 of the floor's (the
# median over the rounds of the ratio within a round).
# --floor-per-line makes the floor write its bytes a line at a time, one
# write(2) per line as the program does, rather than in one write.
# --workers overrides the server.max-worker that scripts/make-site writes
# (one per CPU), to show what it changes. QUILMARO_BUILD_DIR chooses another
# build folder than build/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILMARO_BUILD_DIR:-$root/build}
duration=30
post_duration=6
rounds=5
threads=4
workers=
floor_flags=
while (($#)); do
  case $1 in
    --floor-per-line) floor_flags=-DPER_LINE; shift ;;
    --duration) duration=${2:?}; shift 2 ;;
    --post-duration) post_duration=${2:?}; shift 2 ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    --threads) threads=${2:?}; shift 2 ;;
    --workers) workers=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,24s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "load: unknown argument $1" >&2; exit 2 ;;
  esac
done

exe=$build/quilmaro.exe
importer=$build/quilmaro-import
for f in "$exe" "$importer"; do
  [[ -x $f ]] || { echo "load: build first (no $f)" >&2; exit 1; }
done
lighttpd=$(PATH=$PATH:/usr/sbin:/usr/local/sbin command -v lighttpd) ||
  { echo "load: lighttpd missing; run scripts/install-deps" >&2; exit 1; }
for tool in wrk curl sqlite3; do
  command -v "$tool" >/dev/null || { echo "load: $tool missing; run scripts/install-deps" >&2; exit 1; }
done

work=$build/bench/load
rm -rf "$work"
mkdir -p "$work/expected" "$work/tools"

source "$root/bench/ports.sh"

pids=()
stop_servers() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_servers EXIT

# start_site NAME PROGRAM PORT: lays out the site and starts its lighttpd.
start_site() {
  local name=$1 program=$2 port=$3 site=$work/$1
  "$root/scripts/make-site" --exe "$program" --import "$importer" --port "$port" "$site" \
    2>/dev/null
  [[ -z $workers ]] ||
    sed -i -e "s/^server.max-worker .*/server.max-worker    = $workers/" "$site/lighttpd.conf"
  "$lighttpd" -f "$site/lighttpd.conf"
  pids+=("$(<"$site/lighttpd.pid")")
  local url=http://127.0.0.1:$port/cgi-bin/quilmaro/quilmaro.exe
  for _ in $(seq 100); do curl -fso /dev/null "$url" && return; sleep 0.1; done
  echo "load: lighttpd of $name does not answer; $site/error.log says:" >&2
  tail -n 20 "$site/error.log" >&2
  exit 1
}

port=$(free_port)
start_site program "$exe" "$port"
site=$work/program
cgi_dir=$site/htdocs/cgi-bin/quilmaro
url=http://127.0.0.1:$port/cgi-bin/quilmaro/quilmaro.exe

# The expected bodies: the program run directly, as lighttpd runs it (its
# folder as working directory, the configured environment), with the CGI
# header block cut off.
run_direct() {  # run_direct METHOD [BODY]
  local body=${2:-}
  (cd "$cgi_dir" && env -i REQUEST_METHOD="$1" SCRIPT_NAME=/cgi-bin/quilmaro/quilmaro.exe \
    GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 CONTENT_LENGTH=${#body} \
    CONTENT_TYPE=application/x-www-form-urlencoded QUILMARO_HOST="127.0.0.1:$port" \
    QUILMARO_DB="$site/data/ssc.db" QUILMARO_ADMIN=webmaster@localhost \
    ./quilmaro.exe <<<"$body" || true)
}
strip_header() { sed -e '1,/^\r$/d'; }
sqlite3 "$site/data/ssc.db" 'SELECT DISTINCT matricula FROM alumno ORDER BY 1' > "$work/expected/ids"
run_direct GET > "$work/expected/GET.cgi"
strip_header < "$work/expected/GET.cgi" > "$work/expected/GET.body"
while read -r id; do
  run_direct POST "Matricula=$id" | strip_header > "$work/expected/$id.body"
done < "$work/expected/ids"
run_direct POST "Matricula=123456" > "$work/expected/123456.cgi"

# The floor serves the form to a GET and the report of 123456 to a POST.
cc -O2 $floor_flags -DRESPONSE="\"$work/expected/GET.cgi\"" -DPOST_RESPONSE="\"$work/expected/123456.cgi\"" \
  -o "$work/tools/floor.exe" "$root/bench/floor.c"
floor_port=$(free_port)
start_site floor "$work/tools/floor.exe" "$floor_port"
floor_url=http://127.0.0.1:$floor_port/cgi-bin/quilmaro/quilmaro.exe

results=$work/results.txt
{
  echo "$("$lighttpd" -v | head -1 | cut -d" " -f1)," \
       "$(grep '^server.max-worker' "$site/lighttpd.conf" | tr -s ' ')," \
       "$(nproc) CPUs, wrk -t $threads"
  printf '%-8s %-6s %5s %8s %8s %8s %8s %8s %7s %7s %9s %6s\n' run program conns req/s \
    p50_ms p90_ms p99_ms max_ms non2xx sockerr checked wrong
} | tee "$results"

# drive RUN WHO CONNECTIONS SECONDS [ROUND]
drive() {
  local run=$1 who=$2 conns=$3 seconds=$4 round=${5:-} target=$url extra=
  [[ $who == floor ]] && { target=$floor_url; extra=floor; }
  local t=$threads
  ((t > conns)) && t=$conns
  local line
  line=$(wrk -t "$t" -c "$conns" -d "${seconds}s" --timeout 5s -s "$root/bench/load.lua" \
    "$target" -- "$work/expected" "$run" $extra | grep '^RESULT')
  # name=value pairs into the table row and the summary file
  local -A r
  local pair
  for pair in ${line#RESULT }; do r[${pair%%=*}]=${pair#*=}; done
  printf '%-8s %-6s %5s %8s %8s %8s %8s %8s %7s %7s %9s %6s\n' "$run${round:+/$round}" "$who" "$conns" \
    "${r[rps]}" "${r[p50_ms]}" "${r[p90_ms]}" "${r[p99_ms]}" "${r[max_ms]}" "${r[non2xx]}" \
    "$((r[socket_errors] + r[timeouts]))" "${r[checked]}" "${r[wrong]}" | tee -a "$results"
  echo "$run $who $conns ${round:-0} ${line#RESULT }" >> "$work/raw.txt"
}

drive mix program 64 "$duration"
drive mix floor 64 "$duration"
for round in $(seq "$rounds"); do
  for conns in 16 64; do
    drive post program "$conns" "$post_duration" "$round"
    drive post floor "$conns" "$post_duration" "$round"
  done
done

# Afterwards, each student's report through the server once more, byte for
# byte against the direct run.
curl_wrong=0
while read -r id; do
  if ! curl -fsS --data "Matricula=$id" "$url" | cmp -s - "$work/expected/$id.body"; then
    echo "load: the served report of $id differs from the direct run" >&2
    curl_wrong=$((curl_wrong + 1))
  fi
done < "$work/expected/ids"
if ! curl -fsS "$url" | cmp -s - "$work/expected/GET.body"; then
  echo "load: the served form differs from the direct run" >&2
  curl_wrong=$((curl_wrong + 1))
fi
echo "curl: $(($(wc -l < "$work/expected/ids") + 1)) pages fetched after the load, $curl_wrong differ" |
  tee -a "$results"

# The targets.
awk -v curl_wrong="$curl_wrong" '
  function get(key, name,   i, n, kv) {
    n = split(row[key], kv, " ")
    for (i = 1; i <= n; i++) if (index(kv[i], name "=") == 1) return substr(kv[i], length(name) + 2)
  }
  { key = $1 " " $2 " " $3 " " $4; row[key] = $0; if ($4 > rounds) rounds = $4 }
  END {
    bad = get("mix program 64 0", "non2xx") + get("mix program 64 0", "socket_errors") + \
          get("mix program 64 0", "timeouts") + get("mix program 64 0", "wrong") + curl_wrong
    printf "mix at 64 connections: %d errors or wrong responses (target 0): %s\n", bad, (bad == 0 ? "ok" : "MISSED")
    for (c = 16; c <= 64; c *= 4) {
      n = 0; list = ""
      for (r = 1; r <= rounds; r++) {
        x = get("post program " c " " r, "rps") / get("post floor " c " " r, "rps")
        for (j = n; j > 0 && ratio[j - 1] > x; j--) ratio[j] = ratio[j - 1]
        ratio[j] = x; n++
        list = list sprintf(" %.2f", x)
      }
      median = n % 2 ? ratio[(n - 1) / 2] : (ratio[n / 2 - 1] + ratio[n / 2]) / 2
      printf "POST at %d connections: %.2f of the floor'"'"'s requests/s, median of the rounds (%s) (target 0.8): %s\n", \
        c, median, substr(list, 2), (median >= 0.8 ? "ok" : "MISSED")
    }
  }' "$work/raw.txt" | tee -a "$results"
echo "figures in $results"
