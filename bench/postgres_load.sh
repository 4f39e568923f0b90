# Sourced by bench/postgres_bench.sh for its section 5: the long-lived pool
# on PostgreSQL against its database's own floor, side by side.
#   work pgbin psql importer exe pg_port pb_port cc root build
#   workers rounds load_seconds        set by the caller
echo
echo "== 5. 100 000 students; pgbench, the FastCGI pool and php-fpm, $rounds rounds of ${load_seconds}s"

# The data set: 250 000 registrations of some 100 000 students.
"$cc" -O2 -o "$work/tools/gen_sql" "$root/bench/gen_sql.c"
"$work/tools/gen_sql" 250000 >"$work/big.sql"
"${psql[@]}" -d postgres -c "CREATE DATABASE big"
"$importer" "$work/big.sql" "postgresql://postgres@/big?host=$work/pgsock&port=$pg_port" 2>>"$work/import.log"
students=$("${psql[@]}" -At -d big -c "SELECT count(*) FROM alumno")
echo "  $students students, $("${psql[@]}" -At -d big -c "SELECT (SELECT count(*) FROM registro) + (SELECT count(*) FROM registro_academico)") registrations"
big_socket="postgresql://quilmaro_reader@/big?host=$work/pgsock&port=$pg_port"
big_bouncer="postgresql://quilmaro_reader@/big?host=$work/pbsock&port=$pb_port"

# The page's statements for one student, as the program sends them to
# PostgreSQL (hours_query/student_hours_database.cc), :id the bound ID.
cat >"$work/page.sql" <<'EOF'
\set id 123456
SELECT nombre_alumno FROM alumno WHERE matricula=:id;
SELECT alumno.matricula, alumno.nombre_alumno, registro.semestre, institucion.nombre_institucion, alumno.carrera, proyecto.periodo, alumno.taller, registro.horas ,registro.cf FROM alumno INNER JOIN (registro INNER JOIN (institucion INNER JOIN proyecto ON institucion.id = proyecto.id) ON (registro.periodo = proyecto.periodo) AND (registro.id_institucion = proyecto.id_institucion)) ON alumno.matricula = registro.matricula Where (((alumno.matricula) = :id) AND ((registro.cf)=TRUE)) ORDER BY institucion.nombre_institucion NULLS FIRST ;
SELECT alumno.matricula, alumno.nombre_alumno, registro_academico.semestre, institucion_academica.nombre_institucion, alumno.carrera, proyecto_academico.periodo, registro_academico.horas, registro_academico.cf FROM alumno INNER JOIN (registro_academico INNER JOIN (proyecto_academico INNER JOIN institucion_academica ON proyecto_academico.id_academico = institucion_academica.id_academico) ON (registro_academico.periodo = proyecto_academico.periodo) AND (registro_academico.id_institucion = proyecto_academico.id_institucion)) ON alumno.matricula = registro_academico.matricula WHERE (((alumno.matricula)=:id) AND ((registro_academico.cf)=True));
EOF

# The same work as the program's page, in one round trip: its transaction
# and statements in one pipeline.
{
  echo '\set id 123456'
  echo '\startpipeline'
  echo 'BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY;'
  echo 'SET LOCAL statement_timeout = 5000;'
  sed -n '2,4p' "$work/page.sql"
  echo 'COMMIT;'
  echo '\endpipeline'
} >"$work/page-pipeline.sql"

# The floor of the same work (bench/fcgi_floor.c built WITH_POSTGRES): a
# libfcgi responder that, for each POST, runs this transaction and these
# statements, prepared once, in one pipeline on the connection it keeps, and
# writes the program's own bytes in one write.
{
  echo 'BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY'
  sed -n '2,4{s/:id/$1/g;s/;\s*$//;p}' "$work/page.sql"
  echo 'COMMIT'
} >"$work/page-floor.sql"

# The site: lighttpd as shipped (scripts/make-site), the program's pool,
# the floor's and php-fpm's, each $workers processes on one socket. lighttpd passes the
# deployment values as parameters, which the program reads before its
# environment: each route names its own database.
lport=$(free_port)
lsite=$work/load-site
"$root/scripts/make-site" --exe "$exe" --import "$importer" --port "$lport" "$lsite" 2>/dev/null
mkdir -p "$lsite/htdocs/php" "$work/run"
install -m 0644 "$root/bench/php/quilmaro.php" "$root/deploy/templates/arriba.html" \
  "$root/deploy/templates/abajo.html" "$lsite/htdocs/php/"
cat >>"$lsite/lighttpd.conf" <<CONF

server.modules += ( "mod_fastcgi" )
\$HTTP["url"] =~ "^/fcgi/quilmaro/" {
  fastcgi.server = ( ".exe" => (( "socket" => "$work/run/program.sock", "check-local" => "disable" )) )
  setenv.add-environment = ( "QUILMARO_HOST" => "127.0.0.1:$lport", "QUILMARO_DB" => "$big_socket",
                             "QUILMARO_ADMIN" => "webmaster@localhost" )
}
\$HTTP["url"] =~ "^/fcgi/bouncer/" {
  fastcgi.server = ( ".exe" => (( "socket" => "$work/run/bouncer.sock", "check-local" => "disable" )) )
  setenv.add-environment = ( "QUILMARO_HOST" => "127.0.0.1:$lport", "QUILMARO_DB" => "$big_bouncer",
                             "QUILMARO_ADMIN" => "webmaster@localhost" )
}
\$HTTP["url"] =~ "^/fcgi/floor/" {
  fastcgi.server = ( ".exe" => (( "socket" => "$work/run/floor.sock", "check-local" => "disable" )) )
}
\$HTTP["url"] =~ "^/php/" {
  fastcgi.server = ( ".php" => (( "socket" => "$work/run/php.sock" )) )
}
CONF
cgi_dir=$lsite/htdocs/cgi-bin/quilmaro
spawn_pool() {  # spawn_pool NAME DIR COMMAND...: $workers processes on run/NAME.sock
  local name=$1 dir=$2
  shift 2
  spawn-fcgi -s "$work/run/$name.sock" -M 0600 -F "$workers" -d "$dir" -P "$work/run/$name.pids" -- \
    "$@" >/dev/null
  while read -r pid || [[ -n $pid ]]; do pids+=("$pid"); done <"$work/run/$name.pids"
}
for name in program bouncer; do
  db=$big_socket
  [[ $name == bouncer ]] && db=$big_bouncer
  spawn_pool "$name" "$cgi_dir" /usr/bin/env QUILMARO_DB="$db" QUILMARO_HOST="127.0.0.1:$lport" \
    QUILMARO_ADMIN=webmaster@localhost "$cgi_dir/quilmaro.exe"
done
cat >"$work/run/php-fpm.conf" <<CONF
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
pm.max_children = $workers
env[QUILMARO_PDO_DSN] = "pgsql:host=$work/pgsock;port=$pg_port;dbname=big;user=quilmaro_reader"
env[QUILMARO_HOST] = 127.0.0.1:$lport
CONF
fpm=$(PATH=$PATH:/usr/sbin command -v php-fpm8.2 || command -v php-fpm)
"$fpm" -F -R -y "$work/run/php-fpm.conf" &
pids+=($!)
/usr/sbin/lighttpd -f "$lsite/lighttpd.conf"
for _ in $(seq 50); do [[ -s $lsite/lighttpd.pid ]] && break; sleep 0.1; done
pids+=("$(cat "$lsite/lighttpd.pid")")
for _ in $(seq 100); do
  [[ -S $work/run/php.sock ]] && curl -fso /dev/null "http://127.0.0.1:$lport/ssocial/" && break
  sleep 0.1
done

# Each target's expected bodies (bench/load.lua's folder): the form and the
# report of 123456 as a direct CGI run gives them; the PHP page must give
# the same report.
declare -A path=([fcgi]=/fcgi/quilmaro/quilmaro.exe [fcgi-pgbouncer]=/fcgi/bouncer/quilmaro.exe
                 [php-fpm]=/php/quilmaro.php [fcgi-floor]=/fcgi/floor/quilmaro.exe)
mkdir -p "$work/expected"
echo 123456 >"$work/expected/ids"
direct() {  # direct METHOD [VARIABLE=VALUE...]: the program's whole CGI output, headers included
  local method=$1
  shift
  (cd "$cgi_dir" && env -i REQUEST_METHOD="$method" SCRIPT_NAME=/fcgi/quilmaro/quilmaro.exe GATEWAY_INTERFACE=CGI/1.1 \
    SERVER_PROTOCOL=HTTP/1.1 QUILMARO_HOST="127.0.0.1:$lport" QUILMARO_DB="$big_socket" \
    QUILMARO_ADMIN=webmaster@localhost "$@" ./quilmaro.exe <"$work/post.body")
}
direct POST CONTENT_LENGTH=16 CONTENT_TYPE=application/x-www-form-urlencoded >"$work/expected/123456.cgi"
direct GET >"$work/expected/GET.cgi"
sed -e '1,/^\r$/d' "$work/expected/123456.cgi" >"$work/expected/123456.body"
grep -q 'horas en' "$work/expected/123456.body" ||
  { echo "postgres_bench: no report from the 100 000 students:" >&2; cat "$work/expected/123456.body" >&2; exit 1; }
curl -fsS "http://127.0.0.1:$lport${path[fcgi]}" >"$work/expected/GET.body"

# The floor's pool, answering with those bytes.
"$cc" -O2 -Wall -Wextra -DWITH_POSTGRES -I"$(pg_config --includedir 2>/dev/null || echo /usr/include/postgresql)" \
  -DRESPONSE="\"$work/expected/GET.cgi\"" -DPOST_RESPONSE="\"$work/expected/123456.cgi\"" \
  -o "$work/tools/fcgi_floor" "$root/bench/fcgi_floor.c" -lfcgi -lpq
spawn_pool floor "$work/tools" /usr/bin/env FLOOR_DB="host=$work/pgsock port=$pg_port dbname=big user=quilmaro_reader" \
  FLOOR_PAGE_SQL="$work/page-floor.sql" "$work/tools/fcgi_floor"
for t in fcgi fcgi-floor fcgi-pgbouncer php-fpm; do
  got=$(curl -fsS --data Matricula=123456 "http://127.0.0.1:$lport${path[$t]}" | sed 's/\/php\/quilmaro.php/\/fcgi\/quilmaro\/quilmaro.exe/g; s/\/fcgi\/bouncer\//\/fcgi\/quilmaro\//g')
  if [[ $got != "$(cat "$work/expected/123456.body")" ]]; then
    echo "postgres_bench: $t's report differs from the direct run's (its own bytes are the reference under load):" >&2
    diff <(printf '%s\n' "$got") "$work/expected/123456.body" | head -6 >&2 || true
  fi
  mkdir -p "$work/expected-$t"
  cp "$work/expected/ids" "$work/expected/GET.body" "$work/expected-$t/"
  curl -fsS --data Matricula=123456 "http://127.0.0.1:$lport${path[$t]}" >"$work/expected-$t/123456.body"
  grep -q 'horas en' "$work/expected-$t/123456.body" || { echo "postgres_bench: $t gives no report" >&2; exit 1; }
done

# One pgbench run: its tps and its p99 in ms (from the per-transaction log).
pgbench_run() {  # pgbench_run MODE HOST PORT [SCRIPT]
  local logs=$work/pgb-$1-$RANDOM
  rm -rf "$logs"
  mkdir -p "$logs"
  local out
  out=$(cd "$logs" && "$pgbin/pgbench" -n -c "$workers" -j 5 -T "$load_seconds" -M "$1" -f "${4:-$work/page.sql}" \
    -l -h "$2" -p "$3" -U quilmaro_reader big 2>&1)
  local tps failed p99
  tps=$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' <<<"$out" | head -1)
  failed=$(sed -n 's/^number of failed transactions: \([0-9]*\).*/\1/p' <<<"$out")
  p99=$(cat "$logs"/pgbench_log.* | awk '{print $3}' | sort -n |
        awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.2f", a[i]/1000}')
  echo "$tps $p99 ${failed:-0}"
}
wrk_run() {  # wrk_run TARGET CONNECTIONS
  wrk -t 4 -c "$2" -d "${load_seconds}s" --timeout 5s -s "$root/bench/load.lua" \
    "http://127.0.0.1:$lport${path[$1]}" -- "$work/expected-$1" post | grep '^RESULT'
}

raw=$work/load.raw
: >"$raw"
printf '  %-5s %-24s %10s %8s %s\n' round target "req|tps/s" p99_ms "bad"
for round in $(seq "$rounds"); do
  for mode in simple extended prepared; do
    read -r tps p99 failed < <(pgbench_run "$mode" "$work/pgsock" "$pg_port")
    echo "pgbench-$mode $round $tps $p99 $failed" >>"$raw"
    printf '  %-5s %-24s %10s %8s %s\n' "$round" "pgbench-$mode" "$tps" "$p99" "$failed"
  done
  # The page in one round trip, its statements prepared once (the program's
  # path on a direct connection) and unnamed (its path through a pooler).
  for mode in prepared extended; do
    read -r tps p99 failed < <(pgbench_run "$mode" "$work/pgsock" "$pg_port" "$work/page-pipeline.sql")
    echo "pgbench-page-pipelined-$mode $round $tps $p99 $failed" >>"$raw"
    printf '  %-5s %-24s %10s %8s %s\n' "$round" "pgbench-page-pipe-$mode" "$tps" "$p99" "$failed"
  done
  for mode in simple extended; do
    read -r tps p99 failed < <(pgbench_run "$mode" "$work/pbsock" "$pb_port")
    echo "pgbouncer-pgbench-$mode $round $tps $p99 $failed" >>"$raw"
    printf '  %-5s %-24s %10s %8s %s\n' "$round" "pgbouncer-pgbench-$mode" "$tps" "$p99" "$failed"
  done
  for t in fcgi-floor fcgi php-fpm fcgi-pgbouncer; do
    for conns in 16 64; do
      line=$(wrk_run "$t" "$conns")
      declare -A r=()
      for pair in ${line#RESULT }; do r[${pair%%=*}]=${pair#*=}; done
      bad=$((r[non2xx] + r[socket_errors] + r[timeouts] + r[wrong]))
      echo "$t-$conns $round ${r[rps]} ${r[p99_ms]} $bad ${r[checked]}" >>"$raw"
      printf '  %-5s %-24s %10s %8s %s\n' "$round" "$t-$conns" "${r[rps]}" "${r[p99_ms]}" "$bad/${r[checked]}"
    done
  done
done

echo
awk '
  function median(list,   a, n, i, j, x) {
    n = split(substr(list, 2), a, " ")
    for (i = 2; i <= n; i++) { x = a[i] + 0; for (j = i - 1; j > 0 && a[j] + 0 > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    if (!($1 in rate)) order[++n] = $1
    rate[$1] = rate[$1] " " $3; p99[$1] = p99[$1] " " $4; bad[$1] += $5
  }
  END {
    printf "  %-24s %12s %10s %6s\n", "target", "median/s", "p99_ms", "bad"
    for (k = 1; k <= n; k++) {
      t = order[k]; m[t] = median(rate[t])
      printf "  %-24s %12.0f %10.2f %6d\n", t, m[t], median(p99[t]), bad[t]
      total_bad += bad[t]
    }
    printf "\n"
    for (c = 16; c <= 64; c *= 4) {
      f = m["fcgi-" c]
      printf "  %d connections: %.2f x pgbench -M prepared (target 0.6), %.2f x -M extended (target 1.0), %.2f x php-fpm (target 3)\n", \
        c, f / m["pgbench-prepared"], f / m["pgbench-extended"], f / m["php-fpm-" c]
      printf "  %d connections: %.2f x the floor of the same work, which makes %.2f x pgbench -M prepared\n", \
        c, f / m["fcgi-floor-" c], m["fcgi-floor-" c] / m["pgbench-prepared"]
      printf "  %d connections through PgBouncer: %.2f x pgbench -M extended through it (target 0.8)\n", \
        c, m["fcgi-pgbouncer-" c] / m["pgbouncer-pgbench-extended"]
    }
    printf "  wrong or failed responses, all runs: %d\n", total_bad
  }' "$raw"
echo "  (the machine is shared with other work; compare the ratios of one run)"
