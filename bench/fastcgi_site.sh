# Sourced by bench/fastcgi_load.sh and bench/php/check.sh: one lighttpd site
# (scripts/make-site, the shipped configuration) that serves, side by side,
#   /cgi-bin/quilmaro/quilmaro.exe  the program as CGI
#   /cgi-bin/floor/quilmaro.exe     the one-write CGI floor (bench/floor.c)
#   /fcgi/floor/quilmaro.exe        the FastCGI floor (bench/fcgi_floor.c)
#   /php/quilmaro.php               the page in PHP (bench/php/quilmaro.php)
#   /fcgi/quilmaro/quilmaro.exe     the program as FastCGI, N processes on
#                                   one socket (spawn-fcgi)
#   /fcgi-spawned/quilmaro/quilmaro.exe  the same, spawned by lighttpd itself
#                                   (bin-path, max-procs N: a socket each)
# Each FastCGI program runs as php-fpm runs its pool: N processes on one Unix
# socket (spawn-fcgi -F N for ours, pm = static and pm.max_children = N for
# php-fpm).
#   root, build, work   set by the caller; fastcgi_workers (15) may be too
# Defines: site cgi_dir port base expected/ and the functions below.

fastcgi_workers=${fastcgi_workers:-15}
source "$root/bench/ports.sh"

# The program as FastCGI: spawn-fcgi starts it in its folder (the templates'
# working folder) with the socket on standard input and the deployment
# values in its environment (the sandbox is entered for the QUILMARO_DB of
# the process). Set program_fastcgi=0 to leave it out.
program_fastcgi=${program_fastcgi:-1}
program_fastcgi_command=()

fastcgi_pids=()
stop_fastcgi_site() {
  local pid
  for pid in "${fastcgi_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  fastcgi_pids=()
}

# spawn_fastcgi NAME DIR COMMAND...: N processes of COMMAND on run/NAME.sock.
spawn_fastcgi() {
  local name=$1 dir=$2
  shift 2
  rm -f "$work/run/$name.sock" "$work/run/$name.pids"
  spawn-fcgi -s "$work/run/$name.sock" -M 0600 -F "$fastcgi_workers" -d "$dir" \
    -P "$work/run/$name.pids" -- "$@" >/dev/null
  local pid
  while read -r pid || [[ -n $pid ]]; do fastcgi_pids+=("$pid"); done < "$work/run/$name.pids"
}

start_php_fpm() {
  cat > "$work/run/php-fpm.conf" <<CONF
[global]
pid = $work/run/php-fpm.pid
error_log = $work/run/php-fpm.log
daemonize = no
[quilmaro]
user = $(id -un)
group = $(id -gn)
listen = $work/run/php.sock
listen.mode = 0600
pm = static
pm.max_children = $fastcgi_workers
CONF
  local fpm
  fpm=$(PATH=$PATH:/usr/sbin command -v php-fpm8.2 || command -v php-fpm) ||
    { echo "bench: php-fpm missing; run scripts/install-deps" >&2; exit 1; }
  # -R: the benchmark may run as root, whose pool php-fpm otherwise refuses.
  "$fpm" -F -R -y "$work/run/php-fpm.conf" &
  fastcgi_pids+=("$!")
  for _ in $(seq 100); do [[ -S $work/run/php.sock ]] && return; sleep 0.05; done
  echo "bench: php-fpm did not start; $work/run/php-fpm.log says:" >&2
  tail -n 20 "$work/run/php-fpm.log" >&2
  exit 1
}

# The expected bodies: the program run directly, as lighttpd runs it (its
# folder as working directory, the configured environment), with the CGI
# header block cut off (as bench/load.sh takes them).
run_direct() {  # run_direct METHOD [BODY]
  local body=${2:-}
  (cd "$cgi_dir" && env -i REQUEST_METHOD="$1" SCRIPT_NAME=/cgi-bin/quilmaro/quilmaro.exe \
    GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 CONTENT_LENGTH=${#body} \
    CONTENT_TYPE=application/x-www-form-urlencoded QUILMARO_HOST="127.0.0.1:$port" \
    QUILMARO_DB="$site/data/ssc.db" QUILMARO_ADMIN=webmaster@localhost \
    ./quilmaro.exe <<<"$body" || true)
}

start_fastcgi_site() {
  local exe=$build/quilmaro.exe importer=$build/quilmaro-import
  for f in "$exe" "$importer"; do
    [[ -x $f ]] || { echo "bench: build first (no $f)" >&2; exit 1; }
  done
  local lighttpd
  lighttpd=$(PATH=$PATH:/usr/sbin:/usr/local/sbin command -v lighttpd) ||
    { echo "bench: lighttpd missing; run scripts/install-deps" >&2; exit 1; }
  for tool in spawn-fcgi curl sqlite3 cc; do
    command -v "$tool" >/dev/null || { echo "bench: $tool missing; run scripts/install-deps" >&2; exit 1; }
  done
  [[ -f /usr/include/fcgiapp.h ]] || { echo "bench: libfcgi-dev missing; run scripts/install-deps" >&2; exit 1; }

  rm -rf "$work"
  mkdir -p "$work/expected" "$work/tools" "$work/run"
  port=$(free_port)
  site=$work/site
  cgi_dir=$site/htdocs/cgi-bin/quilmaro
  base=http://127.0.0.1:$port
  "$root/scripts/make-site" --exe "$exe" --import "$importer" --port "$port" "$site" 2>/dev/null

  expected=$work/expected
  sqlite3 "$site/data/ssc.db" 'SELECT DISTINCT matricula FROM alumno ORDER BY 1' > "$expected/ids"
  run_direct GET > "$expected/GET.cgi"
  sed -e '1,/^\r$/d' < "$expected/GET.cgi" > "$expected/GET.body"
  while read -r id; do
    run_direct POST "Matricula=$id" | sed -e '1,/^\r$/d' > "$expected/$id.body"
  done < "$expected/ids"
  run_direct POST "Matricula=123456" > "$expected/123456.cgi"

  # The floors answer a GET with the form and a POST with the report of 123456.
  local bytes=(-DRESPONSE="\"$expected/GET.cgi\"" -DPOST_RESPONSE="\"$expected/123456.cgi\"")
  mkdir -p "$site/htdocs/cgi-bin/floor" "$site/htdocs/php"
  cc -O2 "${bytes[@]}" -o "$site/htdocs/cgi-bin/floor/quilmaro.exe" "$root/bench/floor.c"
  cc -O2 -Wall -Wextra "${bytes[@]}" -o "$work/tools/fcgi_floor" "$root/bench/fcgi_floor.c" -lfcgi
  install -m 0644 "$root/bench/php/quilmaro.php" "$root/deploy/templates/arriba.html" \
    "$root/deploy/templates/abajo.html" "$site/htdocs/php/"

  ((program_fastcgi)) && program_fastcgi_command=(/usr/bin/env QUILMARO_DB="$site/data/ssc.db"
    QUILMARO_HOST="127.0.0.1:$port" QUILMARO_ADMIN=webmaster@localhost "$cgi_dir/quilmaro.exe")
  local program_route=
  if [[ -n ${other_program:-} ]]; then
    # Another build of the program beside this one (fastcgi_load.sh --other),
    # its own pool on its own socket.
    local other=$site/htdocs/fcgi-other/quilmaro
    mkdir -p "$other"
    cp "$other_program" "$other/quilmaro.exe"
    cp "$cgi_dir/arriba.html" "$cgi_dir/abajo.html" "$other/"
    other_program_command=(/usr/bin/env QUILMARO_DB="$site/data/ssc.db"
      QUILMARO_HOST="127.0.0.1:$port" QUILMARO_ADMIN=webmaster@localhost "$other/quilmaro.exe")
    program_route="\$HTTP[\"url\"] =~ \"^/fcgi-other/quilmaro/\" {
  fastcgi.server = ( \".exe\" => (( \"socket\" => \"$work/run/other.sock\", \"check-local\" => \"disable\" )) )
}
"
  fi
  if ((${#program_fastcgi_command[@]})); then
    # Beside the shared socket, lighttpd's own spawning (bin-path, one
    # socket per process), from a copy of the program's folder.
    local spawned=$site/htdocs/fcgi-spawned/quilmaro
    mkdir -p "$spawned"
    cp "$cgi_dir/quilmaro.exe" "$cgi_dir/arriba.html" "$cgi_dir/abajo.html" "$spawned/"
    program_route+="\$HTTP[\"url\"] =~ \"^/fcgi/quilmaro/\" {
  fastcgi.server = ( \".exe\" => (( \"socket\" => \"$work/run/program.sock\", \"check-local\" => \"disable\" )) )
}
\$HTTP[\"url\"] =~ \"^/fcgi-spawned/\" {
  fastcgi.server = ( \".exe\" => ((
    \"socket\" => \"$work/run/spawned.sock\", \"bin-path\" => \"$spawned/quilmaro.exe\",
    \"max-procs\" => $fastcgi_workers, \"check-local\" => \"disable\",
    \"bin-environment\" => ( \"QUILMARO_DB\" => \"$site/data/ssc.db\",
      \"QUILMARO_HOST\" => \"127.0.0.1:$port\", \"QUILMARO_ADMIN\" => \"webmaster@localhost\" )
  )) )
}"
  fi
  # An extension route (not a path prefix), so that SCRIPT_NAME is the whole
  # path and PATH_INFO, which the program reads as its option, stays empty.
  cat >> "$site/lighttpd.conf" <<CONF

# FastCGI programs, each a pool of processes on one Unix socket (bench/fastcgi_site.sh).
server.modules += ( "mod_fastcgi" )
\$HTTP["url"] =~ "^/fcgi/floor/" {
  fastcgi.server = ( ".exe" => (( "socket" => "$work/run/floor.sock", "check-local" => "disable" )) )
}
\$HTTP["url"] =~ "^/php/" {
  fastcgi.server = ( ".php" => (( "socket" => "$work/run/php.sock" )) )
}
$program_route
CONF

  trap stop_fastcgi_site EXIT
  spawn_fastcgi floor "$work/tools" "$work/tools/fcgi_floor"
  start_php_fpm
  if ((${#program_fastcgi_command[@]})); then
    spawn_fastcgi program "$cgi_dir" "${program_fastcgi_command[@]}"
  fi
  if [[ -n ${other_program:-} ]]; then
    spawn_fastcgi other "$site/htdocs/fcgi-other/quilmaro" "${other_program_command[@]}"
  fi
  "$lighttpd" -f "$site/lighttpd.conf"
  fastcgi_pids+=("$(<"$site/lighttpd.pid")")
  for _ in $(seq 100); do curl -fso /dev/null "$base/cgi-bin/quilmaro/quilmaro.exe" && return; sleep 0.1; done
  echo "bench: lighttpd does not answer; $site/error.log says:" >&2
  tail -n 20 "$site/error.log" >&2
  exit 1
}

# check_pages URL [floor]: the form and every student's report (the floor:
# the report of 123456 alone) through the server, byte for byte against the
# direct runs. Prints the count that differ.
check_pages() {
  local url=$1 floor=${2:-} wrong=0 id
  curl -fsS "$url" | cmp -s - "$expected/GET.body" || { echo "differs: GET $url" >&2; wrong=$((wrong + 1)); }
  local ids=("123456")
  [[ -n $floor ]] || mapfile -t ids < "$expected/ids"
  for id in "${ids[@]}"; do
    curl -fsS --data "Matricula=$id" "$url" | cmp -s - "$expected/$id.body" ||
      { echo "differs: POST Matricula=$id $url" >&2; wrong=$((wrong + 1)); }
  done
  echo "$wrong"
}
