#!/usr/bin/env bash
# The hours query on PostgreSQL: what a connection per request costs, and
# what a pooler (PgBouncer in transaction mode) gives back.
#
#   bench/postgres_bench.sh [--runs N] [--seconds S] [BUILD_DIR]   (default: build, 500, 10)
#
# Starts a private PostgreSQL server (as nobody when run as root) and a
# PgBouncer in a temporary folder, loads the sample data with quilmaro-import,
# then measures:
#   1. the start-up cost of libpq: GET (the form, no database) with and
#      without libpq.so.5 loaded at start (LD_PRELOAD stands for linking it);
#   2. the cost of a connection alone (pgbench -C, "SELECT 1"): socket, TCP
#      without and with a SCRAM password, and through the pooler;
#   3. POST 123456 latency of whole CGI processes (bench/cgirun.c), each
#      case against the floor (bench/floor.c writing the same bytes): SQLite,
#      PostgreSQL over the socket and over TCP (without and with SCRAM),
#      PgBouncer over its socket and over TCP;
#   4. requests per second with two lighttpd instances (scripts/make-site,
#      deploy/lighttpd/quilmaro.conf) on two loopback ports sharing one
#      database, under wrk: SQLite, PostgreSQL direct, through the pooler;
#   5. the long-lived pool against its database's floor, side by side in
#      each of --rounds rounds of --load-seconds: 100 000 students
#      (bench/gen_sql.c) loaded by quilmaro-import; pgbench running the
#      page's three statements for one student with as many clients as the
#      pool has processes (--workers, 15), -M simple, extended and prepared,
#      and the page's whole work in one pipeline, prepared and unnamed;
#      the program as FastCGI (spawn-fcgi, that many processes) behind
#      lighttpd, the floor of the same work there (bench/fcgi_floor.c
#      WITH_POSTGRES: the page's pipeline on a kept connection, then one
#      write of the program's bytes) and the PHP page under php-fpm with pdo_pgsql and
#      persistent connections (that many children), POST 123456 at 16 and
#      64 connections (wrk, bench/load.lua: every response checked); then
#      pgbench and the program through PgBouncer (transaction mode). Medians
#      and p99 over the rounds, and the ratios the program aims at.
# --sections "1 2 3 4 5" chooses which run (default: all).
# Passwords go through a PGPASSFILE, as in production; every report the
# servers give must be the same. Needs scripts/install-deps.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=500 seconds=10 build=$root/build
sections="1 2 3 4 5" rounds=3 load_seconds=8 workers=15
while (($#)); do
  case $1 in
    --runs) runs=${2:?}; shift 2 ;;
    --seconds) seconds=${2:?}; shift 2 ;;
    --sections) sections=${2:?}; shift 2 ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    --load-seconds) load_seconds=${2:?}; shift 2 ;;
    --workers) workers=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,39s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) build=$(cd "$1" && pwd); shift ;;
  esac
done
exe=$build/quilmaro.exe importer=$build/quilmaro-import
for f in "$exe" "$importer"; do
  [[ -x $f ]] || { echo "postgres_bench: $f missing; build first" >&2; exit 1; }
done
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
for tool in "$pgbin/initdb" "$pgbin/pgbench" /usr/sbin/pgbouncer /usr/sbin/lighttpd /usr/bin/wrk; do
  [[ -x $tool ]] || { echo "postgres_bench: $tool missing (scripts/install-deps)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quilmaro-pg-bench-XXXXXX)
pids=()
cleanup() {
  for site in "$work"/site*; do
    [[ -f $site/lighttpd.pid ]] && kill "$(cat "$site/lighttpd.pid")" 2>/dev/null
  done
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The server and the pooler refuse to run as root.
as_server=()
if ((EUID == 0)); then
  chown nobody:nogroup "$work"
  as_server=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
source "$root/bench/ports.sh"
want() { [[ " $sections " == *" $1 "* ]]; }

pg_port=$(free_port) pb_port=$(free_port)
password=bench-$RANDOM$RANDOM
mkdir -p "$work/pgsock" "$work/pbsock" "$work/tools" "$work/out" "$work/cgi"
((EUID == 0)) && chown nobody:nogroup "$work/pgsock" "$work/pbsock"

echo "starting PostgreSQL on 127.0.0.1:$pg_port and $work/pgsock" >&2
"${as_server[@]}" "$pgbin/initdb" -D "$work/data" -U postgres -E UTF8 --locale=C \
  --auth-local=trust --auth-host=scram-sha-256 --no-sync --no-instructions >"$work/initdb.log"
# TCP asks for the SCRAM password, except of quilmaro_trusted (a member of
# quilmaro_reader), which tells the cost of TCP from the cost of SCRAM.
hba=$(cat "$work/data/pg_hba.conf")
printf 'host ssc quilmaro_trusted 127.0.0.1/32 trust\n%s\n' "$hba" >"$work/data/pg_hba.conf"
"${as_server[@]}" "$pgbin/postgres" -D "$work/data" -k "$work/pgsock" -p "$pg_port" \
  -c listen_addresses=127.0.0.1 -c max_connections=300 -c shared_buffers=64MB \
  >"$work/postgres.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  "$pgbin/pg_isready" -q -h "$work/pgsock" -p "$pg_port" && break
  sleep 0.05
done
psql=("$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h "$work/pgsock" -p "$pg_port" -U postgres)
"${psql[@]}" -d postgres -c "CREATE DATABASE ssc"
"$importer" "$root/tests/fixtures/ssc-sample.sql" \
  "postgresql://postgres@/ssc?host=$work/pgsock&port=$pg_port" 2>"$work/import.log"
"${psql[@]}" -d ssc -c "ALTER ROLE quilmaro_reader PASSWORD '$password'" \
  -c "CREATE ROLE quilmaro_trusted LOGIN IN ROLE quilmaro_reader"
"$importer" "$root/tests/fixtures/ssc-sample.sql" "$work/ssc.db" 2>>"$work/import.log"

# The pooler: over its socket it trusts the client (in production: a socket
# directory that only the web server's user may enter), over TCP it asks for
# the SCRAM password; its own connections to the server go over TCP with
# that password, once per pooled connection. It cannot pass the program's
# session options (ignore_startup_parameters): the program sends none, and
# each page's transaction sets what it needs.
printf '"quilmaro_reader" "%s"\n' "$password" >"$work/userlist.txt"
printf 'local all quilmaro_reader trust\nhost all quilmaro_reader 127.0.0.1/32 scram-sha-256\n' \
  >"$work/pgbouncer_hba.conf"
cat >"$work/pgbouncer.ini" <<EOF
[databases]
ssc = host=127.0.0.1 port=$pg_port dbname=ssc
big = host=127.0.0.1 port=$pg_port dbname=big
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $pb_port
unix_socket_dir = $work/pbsock
auth_type = hba
auth_hba_file = $work/pgbouncer_hba.conf
auth_file = $work/userlist.txt
pool_mode = transaction
default_pool_size = 20
max_client_conn = 1000
logfile = $work/pgbouncer.log
log_connections = 0
log_disconnections = 0
EOF
((EUID == 0)) && chown nobody:nogroup "$work/userlist.txt" "$work/pgbouncer.ini" "$work/pgbouncer_hba.conf"
"${as_server[@]}" /usr/sbin/pgbouncer "$work/pgbouncer.ini" >"$work/pgbouncer.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  "$pgbin/pg_isready" -q -h "$work/pbsock" -p "$pb_port" -d ssc && break
  sleep 0.05
done

# The password for every TCP or pooler connection, as a server would keep it.
printf '*:*:*:quilmaro_reader:%s\n' "$password" >"$work/pgpass"
chmod 600 "$work/pgpass"
export PGPASSFILE=$work/pgpass

declare -A uri=(
  [pg-socket]="postgresql://quilmaro_reader@/ssc?host=$work/pgsock&port=$pg_port"
  [pg-tcp]="postgresql://quilmaro_reader@127.0.0.1:$pg_port/ssc"
  [pg-tcp-trust]="postgresql://quilmaro_trusted@127.0.0.1:$pg_port/ssc"
  [pgbouncer-socket]="postgresql://quilmaro_reader@/ssc?host=$work/pbsock&port=$pb_port"
  [pgbouncer-tcp]="postgresql://quilmaro_reader@127.0.0.1:$pb_port/ssc"
)

cc=${CC:-cc}
"$cc" -O2 -Wall -Wextra -o "$work/tools/cgirun" "$root/bench/cgirun.c"
install -m 0644 "$root/deploy/templates/arriba.html" "$root/deploy/templates/abajo.html" "$work/cgi/"
printf 'Matricula=123456' >"$work/post.body"
cgi_env=(-E GATEWAY_INTERFACE=CGI/1.1 -E SERVER_PROTOCOL=HTTP/1.1 -E SCRIPT_NAME=/cgi-bin/quilmaro/quilmaro.exe
         -E QUERY_STRING= -E REMOTE_ADDR=127.0.0.1 -E QUILMARO_HOST=127.0.0.1:8080
         -E QUILMARO_ADMIN=webmaster@localhost -E PGPASSFILE="$PGPASSFILE")
post_env=(-E REQUEST_METHOD=POST -E CONTENT_TYPE=application/x-www-form-urlencoded -E CONTENT_LENGTH=16)
# run_once IN OUT -E NAME=VALUE...: one run in exactly that environment.
run_once() {
  local in=$1 out=$2 a vars=()
  shift 2
  for a in "$@"; do [[ $a == -E ]] || vars+=("$a"); done
  (cd "$work/cgi" && env -i "${vars[@]}" "$exe" <"$in" >"$out")
}

if want 1; then
echo
echo "== 1. start-up: GET, libpq not loaded / loaded at start (us)"
get_env=("${cgi_env[@]}" -E REQUEST_METHOD=GET -E QUILMARO_DB="$work/ssc.db")
run_once /dev/null "$work/out/get.expected" "${get_env[@]}"
"$work/tools/cgirun" -n "$runs" -C "$work/cgi" -o "$work/out/get.got" -x "$work/out/get.expected" \
  "${get_env[@]}" "$exe"
"$work/tools/cgirun" -n "$runs" -C "$work/cgi" -o "$work/out/get.got" -x "$work/out/get.expected" \
  "${get_env[@]}" -E LD_PRELOAD=libpq.so.5 "$exe" | tail -1

fi

if want 2; then
echo
echo "== 2. a connection alone: pgbench -C, SELECT 1 (ms per connection)"
echo 'SELECT 1;' >"$work/select1.sql"
for name in pg-socket pg-tcp-trust pg-tcp pgbouncer-socket pgbouncer-tcp; do
  case $name in
    pg-socket) target=(-h "$work/pgsock" -p "$pg_port") ;;
    pg-tcp-trust) target=(-h 127.0.0.1 -p "$pg_port") ;;
    pg-tcp) target=(-h 127.0.0.1 -p "$pg_port") ;;
    pgbouncer-socket) target=(-h "$work/pbsock" -p "$pb_port") ;;
    pgbouncer-tcp) target=(-h 127.0.0.1 -p "$pb_port") ;;
  esac
  user=quilmaro_reader
  [[ $name == pg-tcp-trust ]] && user=quilmaro_trusted
  line=$("$pgbin/pgbench" -n -C -T 5 -f "$work/select1.sql" "${target[@]}" -U "$user" ssc 2>&1 |
         sed -n 's/^average connection time = \(.*\) ms/\1/p')
  printf '  %-18s %s ms\n' "$name" "$line"
done

fi

if want 3; then
echo
echo "== 3. POST 123456, whole CGI process against the floor (us)"
run_post() {
  local name=$1 db=$2
  local vars=("${cgi_env[@]}" "${post_env[@]}" -E QUILMARO_DB="$db")
  run_once "$work/post.body" "$work/out/$name.expected" "${vars[@]}"
  grep -q 'horas en Banco de Alimentos' "$work/out/$name.expected" ||
    { echo "postgres_bench: $name gives no report:" >&2; cat "$work/out/$name.expected" >&2; exit 1; }
  "$cc" -O2 -DRESPONSE="\"$work/out/$name.expected\"" -o "$work/tools/floor-$name" "$root/bench/floor.c"
  echo "-- $name"
  "$work/tools/cgirun" -n "$runs" -C "$work/cgi" -i "$work/post.body" -o "$work/out/$name.got" \
    -x "$work/out/$name.expected" "${vars[@]}" "$work/tools/floor-$name" "$exe"
}
run_post sqlite "$work/ssc.db"
for name in pg-socket pg-tcp-trust pg-tcp pgbouncer-socket pgbouncer-tcp; do
  run_post "$name" "${uri[$name]}"
done

fi

if want 4; then
echo
echo "== 4. two lighttpd instances sharing one database, wrk ${seconds}s each (requests/s)"
cat >"$work/post.lua" <<'EOF'
wrk.method = "POST"
wrk.body = "Matricula=123456"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
EOF
quote() { printf '%s' "$1" | sed -e 's/[\\|&]/\\&/g'; }
ports=()
for i in 1 2; do
  port=$(free_port)
  ports+=("$port")
  "$root/scripts/make-site" --exe "$exe" --import "$importer" --port "$port" --host www.example.edu \
    "$work/site$i" 2>/dev/null
done
for i in 1 2; do cp "$work/site$i/lighttpd.conf" "$work/site$i/lighttpd.conf.in"; done
serve() {  # serve DB: (re)starts both instances on DB
  local site port
  for site in "$work/site1" "$work/site2"; do
    if [[ -f $site/lighttpd.pid ]]; then
      kill "$(cat "$site/lighttpd.pid")" 2>/dev/null || true
      for _ in $(seq 100); do [[ -f $site/lighttpd.pid ]] || break; sleep 0.05; done
    fi
    sed -e "s|\"QUILMARO_DB\" *=> \"[^\"]*\"|\"QUILMARO_DB\" => \"$(quote "$1")\", \"PGPASSFILE\" => \"$(quote "$PGPASSFILE")\"|" \
      "$site/lighttpd.conf.in" >"$site/lighttpd.conf"
    /usr/sbin/lighttpd -f "$site/lighttpd.conf"
  done
  for port in "${ports[@]}"; do
    for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/ssocial/" && break; sleep 0.05; done
  done
}
post() { curl -s --data Matricula=123456 "http://127.0.0.1:$1/cgi-bin/quilmaro/quilmaro.exe"; }
connections=$(( $(nproc) ))
for name in sqlite pg-socket pgbouncer-socket; do
  if [[ $name == sqlite ]]; then serve "$work/ssc.db"; else serve "${uri[$name]}"; fi
  post "${ports[0]}" >"$work/out/http-a"
  post "${ports[1]}" >"$work/out/http-b"
  cmp -s "$work/out/http-a" "$work/out/http-b" && grep -q 'Banco de Alimentos' "$work/out/http-a" ||
    { echo "postgres_bench: the two servers answer differently on $name" >&2; exit 1; }
  loads=()
  for port in "${ports[@]}"; do
    wrk -t 2 -c "$connections" -d "${seconds}s" -s "$work/post.lua" \
      "http://127.0.0.1:$port/cgi-bin/quilmaro/quilmaro.exe" >"$work/out/wrk-$port" &
    loads+=($!)
  done
  wait "${loads[@]}"
  total=0 line=""
  for port in "${ports[@]}"; do
    rps=$(sed -n 's/^Requests\/sec: *\([0-9.]*\)/\1/p' "$work/out/wrk-$port")
    errors=$(grep -c 'Non-2xx\|Socket errors' "$work/out/wrk-$port" || true)
    line+=" $port: $rps"
    total=$(awk -v a="$total" -v b="$rps" 'BEGIN { printf "%.0f", a + b }')
    ((errors == 0)) || { echo "postgres_bench: errors under load on $name:" >&2; cat "$work/out/wrk-$port" >&2; }
  done
  printf '  %-18s %6s req/s  (%s)\n' "$name" "$total" "${line# }"
done
fi

if want 5; then
  source "$root/bench/postgres_load.sh"
fi

echo
echo "cores: $(nproc); PostgreSQL $("$pgbin/postgres" --version | awk '{print $3}'); PgBouncer $(/usr/sbin/pgbouncer --version | head -1 | awk '{print $2}')"
