# Sourced by bench/latency and bench/profile: the benchmark's tools,
# databases and site, under BUILD/bench.
#   root, build     set by the caller
# Defines: work tools site db sizes importer cc cgi_env get_env post_env.
work=$build/bench
tools=$work/tools
site=$work/site
db=$work/db
mkdir -p "$tools" "$site" "$db" "$work/out"
cc=${CC:-cc}
importer=$build/quilmaro-import
[[ -x $importer ]] || { echo "bench: build first (no $importer)" >&2; exit 1; }
"$cc" -O2 -Wall -Wextra -o "$tools/cgirun" "$root/bench/cgirun.c"
"$cc" -O2 -Wall -Wextra -o "$tools/gen_sql" "$root/bench/gen_sql.c"

# The sample database, and the generated ones, rebuilt when the generator
# changes.
if [[ ! -f $db/sample.db || $root/tests/fixtures/ssc-sample.sql -nt $db/sample.db ]]; then
  "$importer" "$root/tests/fixtures/ssc-sample.sql" "$db/sample.db" 2>/dev/null
fi
sizes=(1000 100000 1000000)
for n in "${sizes[@]}"; do
  if [[ ! -f $db/gen-$n.db || $root/bench/gen_sql.c -nt $db/gen-$n.db ]]; then
    echo "generating $n registrations" >&2
    "$tools/gen_sql" "$n" > "$db/gen-$n.sql"
    "$importer" "$db/gen-$n.sql" "$db/gen-$n.db" 2>/dev/null
    rm -f "$db/gen-$n.sql"
  fi
done

# The working directory of every run: the shipped templates.
install -m 0644 "$root/deploy/templates/arriba.html" "$root/deploy/templates/abajo.html" "$site/"
printf 'Matricula=123456' > "$work/post.body"

# The environment that lighttpd gives the program (cgirun's -E form).
cgi_env=(-E GATEWAY_INTERFACE=CGI/1.1 -E SERVER_SOFTWARE=lighttpd/1.4.69
         -E SERVER_NAME=127.0.0.1 -E SERVER_PORT=8080 -E SERVER_PROTOCOL=HTTP/1.1
         -E SCRIPT_NAME=/cgi-bin/quilmaro/quilmaro.exe -E QUERY_STRING=
         -E REMOTE_ADDR=127.0.0.1 -E HTTP_ACCEPT=text/html -E HTTP_USER_AGENT=bench
         -E QUILMARO_HOST=127.0.0.1:8080 -E QUILMARO_ADMIN=webmaster@localhost)
get_env=(-E REQUEST_METHOD=GET)
post_env=(-E REQUEST_METHOD=POST -E CONTENT_TYPE=application/x-www-form-urlencoded
          -E CONTENT_LENGTH=16)

# env_of -E A=1 -E B=2: the same as env(1) arguments, one a line.
env_of() { local a; for a in "$@"; do [[ $a == -E ]] || printf '%s\n' "$a"; done; }
