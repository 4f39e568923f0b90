#!/usr/bin/env bash
# The enumeration targets through nginx with the shipped snippet and its
# limit_req zone, Apache with its shipped snippet (and mod_evasive with the
# snippet's numbers where the module is there), or lighttpd with its shipped
# configuration (which has no per-client limit), and the shipped fail2ban
# filter and jail, in CGI mode (nginx: fcgiwrap -f; Apache: mod_cgid;
# lighttpd: mod_cgi) or FastCGI mode (nginx and Apache: the unit's multiwatch
# pool under spawn-fcgi; lighttpd: bin-path), on the bench
# database of 100,000 registrations:
#   - one address enumerating IDs reads at most 20 students' records before
#     it is stopped, and stays stopped for the jail's bantime (>= 10 min);
#   - a second address is served throughout, without delay;
#   - a lab of 30 students behind one address is never refused: each looks
#     up their own ID twice within 5 minutes, with 5 typing mistakes between
#     them.
# Everything runs in a network namespace of its own (unshare -n): the
# addresses are test addresses on its loopback (this kernel may lack the
# dummy interface), the ban is iptables in that namespace, Debian's default
# action, by a fail2ban server of its own; the machine's firewall is never
# touched. The pool's standard error goes to a file in place of the journal
# (no journald in a namespace), read by the file jail.
#
#   bench/enumeration.sh [--server nginx|lighttpd|apache] [--mode cgi|fastcgi] [--hold SECONDS]
#                        [--window SECONDS] [BUILD]
# --hold: how long the banned address is probed after its ban (default 600);
# --window: the lab's 5 minutes (default 300). Needs root, nginx, fcgiwrap,
# apache2, spawn-fcgi, multiwatch, fail2ban, iptables, node (scripts/install-deps
# --test). QUILMARO_EVASIVE: the path of mod_evasive20.so where
# libapache2-mod-evasive is not installed (dpkg -x of its package);
# QUILMARO_ENUMERATION_JAIL: lines added to the jail, to try other numbers;
# QUILMARO_ENUMERATION_KEEP: a file to keep fail2ban's log in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
front=nginx mode=cgi limit= hold=600 window=300 build=$root/build
while (($#)); do
  case $1 in
    --server) front=${2:?}; shift 2 ;;
    --mode) mode=${2:?}; shift 2 ;;
    --hold) hold=${2:?}; shift 2 ;;
    --window) window=${2:?}; shift 2 ;;
    -*) echo "enumeration: unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
[[ $mode == cgi || $mode == fastcgi ]] || { echo "enumeration: --mode cgi or fastcgi" >&2; exit 2; }
((EUID == 0)) || { echo "enumeration: run as root (a network namespace, iptables in it)" >&2; exit 1; }
build=$(cd "$build" && pwd)

# Once outside: into a namespace of its own, and back into this script.
if [[ ${QUILMARO_ENUMERATION_NS:-} != 1 ]]; then
  exec env QUILMARO_ENUMERATION_NS=1 unshare --net -- "$0" --server "$front" --mode "$mode" --hold "$hold" \
    --window "$window" "$build"
fi
# Never the machine's firewall: this must be a namespace other than init's.
[[ $(readlink /proc/self/ns/net) != "$(readlink /proc/1/ns/net)" ]] ||
  { echo "enumeration: not in a network namespace of its own" >&2; exit 1; }

server=192.0.2.1 attacker=192.0.2.7 other=198.51.100.9 lab=203.0.113.5
ip link set lo up
for net in 192.0.2.1/24 198.51.100.1/24 203.0.113.1/24; do ip addr add "$net" dev lo; done

work=$(mktemp -d /tmp/quilmaro-enumeration-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  [[ -S $work/f2b/f2b.sock ]] && fail2ban-client -c "$work/f2b/conf" stop >/dev/null 2>&1
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

# The site, with the bench database (bench/gen_sql.c: 40,000 students spread
# over 150000..950000, one ID in twenty).
cc -O2 -o "$work/gen_sql" "$root/bench/gen_sql.c"
"$work/gen_sql" 100000 > "$work/gen.sql"
"$root/scripts/make-site" --exe "$build/quilmaro.exe" --import "$build/quilmaro-import" \
  --port 80 --host "$server" --source "$work/gen.sql" "$work/site" >/dev/null 2>&1
rm "$work/gen.sql"
site=$work/site cgi=$work/site/htdocs/cgi-bin/quilmaro db=$work/site/data/ssc.db

snippet() {
  sed -e "s|@PORT@|$server:80|g" -e "s|@SITE@|$site|g" -e "s|@HOST@|$server|g" \
      -e "s|@DB@|$db|g" -e "s|@ADMIN@|webmaster@localhost|g" "$root/deploy/nginx/$1"
}
mkdir -p "$work/tmp"
lighttpd_conf() {  # FILE: on the test address, its standard error to the breakagelog
  sed -e 's|^server.bind .*|server.bind = "'"$server"'"|' -e '/^server.breakagelog/d' "$1"
  echo "server.breakagelog = \"$work/breakage.log\""
}
pool() {  # The unit's command (multiwatch keeping 4 processes) and its database, its standard error a file.
  QUILMARO_DB=$db setsid spawn-fcgi -n -s "$work/pool.sock" -M 0666 -d "$cgi" -- \
    /usr/bin/multiwatch -f 4 -- "$cgi/quilmaro.exe" 2>>"$work/pool.log" \
    < /dev/null & pids+=($!)
  log=$work/pool.log
}
case $front in
lighttpd)
  log=$work/breakage.log
  if [[ $mode == cgi ]]; then
    lighttpd_conf "$site/lighttpd.conf" > "$work/lighttpd.conf"
  else
    sed -e "s|@PORT@|80|g" -e "s|@SITE@|$site|g" -e "s|@HOST@|$server|g" -e "s|@DB@|$db|g" \
        -e "s|@ADMIN@|webmaster@localhost|g" -e "s|@PROCS@|4|g" \
        "$root/deploy/lighttpd/quilmaro-fastcgi.conf" > "$work/fastcgi.conf"
    lighttpd_conf "$work/fastcgi.conf" > "$work/lighttpd.conf"
  fi
  setsid lighttpd -D -f "$work/lighttpd.conf" & pids+=($!) ;;
apache)
  # Debian's Apache: the event MPM with its compiled-in limits; CGI through
  # mod_cgid, whose children write to the ErrorLog, or the pool through
  # mod_proxy_fcgi.
  # libapache2-mod-evasive where it is installed, or its module at $QUILMARO_EVASIVE
  # (dpkg -x of the package), with the snippet's numbers.
  evasive=${QUILMARO_EVASIVE:-/usr/lib/apache2/modules/mod_evasive20.so}
  [[ -f $evasive ]] && limit="mod_evasive" || limit="no mod_evasive"
  mkdir -p "$work/evasive" && chown nobody "$work/evasive"
  if [[ $mode == cgi ]]; then
    modules=(cgid) snippet_file=quilmaro.conf log=$work/apache-error.log
  else
    pool
    modules=(proxy proxy_fcgi) snippet_file=quilmaro-fastcgi.conf
  fi
  {
    echo "ServerName $server"
    echo "Listen $server:80"
    echo "PidFile $work/apache.pid"
    echo "ErrorLog $work/apache-error.log"
    echo "DefaultRuntimeDir $work"
    [[ $mode == fastcgi ]] || echo "ScriptSock $work/cgid.sock"
    for m in mpm_event authz_core alias env mime dir "${modules[@]}"; do
      echo "LoadModule ${m}_module /usr/lib/apache2/modules/mod_$m.so"
    done
    if [[ -f $evasive ]]; then
      echo "LoadModule evasive20_module $evasive"
      echo "DOSLogDir $work/evasive"
    fi
    echo "TypesConfig /etc/mime.types"
    echo "User nobody"
    echo "Group nogroup"
    sed -e "s|@SITE@|$site|g" -e "s|@HOST@|$server|g" -e "s|@DB@|$db|g" -e "s|@ADMIN@|webmaster@localhost|g" \
        -e "s|unix:/run/quilmaro/quilmaro.sock|unix:$work/pool.sock|" "$root/deploy/apache/$snippet_file"
  } > "$work/apache.conf"
  setsid apache2 -f "$work/apache.conf" -DFOREGROUND & pids+=($!) ;;
*)
  if [[ $mode == cgi ]]; then
    # As Debian's fcgiwrap.service starts it: the program's standard error to nginx.
    setsid fcgiwrap -f -s "unix:$work/fcgiwrap.sock" & pids+=($!)
    for _ in $(seq 100); do [[ -S $work/fcgiwrap.sock ]] && break; sleep 0.05; done
    chmod 666 "$work/fcgiwrap.sock"
    server_block=$(snippet quilmaro.conf | sed "s|unix:/run/fcgiwrap.socket|unix:$work/fcgiwrap.sock|")
    log=$work/nginx-error.log
  else
    pool
    server_block=$(snippet quilmaro-fastcgi.conf | sed "s|unix:/run/quilmaro/quilmaro.sock|unix:$work/pool.sock|")
  fi ;;
esac
touch "$log"
if [[ $front == nginx ]]; then
  cat > "$work/nginx.conf" <<CONF
worker_processes 4;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events {}
http {
  include /etc/nginx/mime.types;
  access_log off;
  include $root/deploy/nginx/quilmaro-limit.conf;
$(for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $work/tmp/$t;"; done)
$server_block
}
CONF
  cp /etc/nginx/fastcgi_params "$work/fastcgi_params"
  nginx -c "$work/nginx.conf" -p "$work"
fi
for _ in $(seq 100); do
  curl -s -o /dev/null "http://$server/ssocial/" && break
  sleep 0.05
done

# fail2ban as the package configures it, with the shipped filter and jail
# (their numbers unchanged), reading this run's log; its own socket,
# database and log; Debian's default ban action (iptables-multiport).
mkdir -p "$work/f2b"
cp -r /etc/fail2ban "$work/f2b/conf"
rm -f "$work/f2b/conf/jail.d/"*
cp "$root/deploy/fail2ban/quilmaro.filter.conf" "$work/f2b/conf/filter.d/quilmaro.conf"
cp "$root/deploy/fail2ban/quilmaro.jail.conf" "$work/f2b/conf/jail.d/quilmaro.conf"
cat > "$work/f2b/conf/jail.d/zz-bench.local" <<CONF
[quilmaro]
logpath = $log
[quilmaro-journal]
enabled = false
CONF
[[ -z ${QUILMARO_ENUMERATION_JAIL:-} ]] || printf '[quilmaro]\n%s\n' "$QUILMARO_ENUMERATION_JAIL" >> "$work/f2b/conf/jail.d/zz-bench.local"
cat > "$work/f2b/conf/fail2ban.local" <<CONF
[Definition]
logtarget = $work/f2b/f2b.log
socket = $work/f2b/f2b.sock
pidfile = $work/f2b/f2b.pid
dbfile = :memory:
CONF
fail2ban-client -c "$work/f2b/conf" start >/dev/null
bantime=$(fail2ban-client -c "$work/f2b/conf" get quilmaro bantime)
maxretry=$(fail2ban-client -c "$work/f2b/conf" get quilmaro maxretry)
backend=$(grep -o "Jail 'quilmaro' uses [a-z]*" "$work/f2b/f2b.log" | awk '{print $NF}' || true)

echo "enumeration: $front${limit:+ ($limit)}, $mode mode; fail2ban maxretry $maxretry, bantime $bantime s, backend ${backend:-?}"
sqlite3 "$db" "SELECT matricula FROM alumno WHERE matricula <> 123456 ORDER BY matricula LIMIT 30" > "$work/lab.ids"
status=0
node "$root/bench/enumeration.js" --server "$server" --attacker "$attacker" --other "$other" \
  --lab "$lab" --lab-ids "$work/lab.ids" --hold "$hold" --window "$window" \
  --banned-check "fail2ban-client -c $work/f2b/conf status quilmaro" || status=$?
[[ -z ${QUILMARO_ENUMERATION_KEEP:-} ]] || cp "$work/f2b/f2b.log" "$QUILMARO_ENUMERATION_KEEP"
((bantime >= 600)) || { echo "enumeration: bantime $bantime s is under 10 min" >&2; exit 1; }
exit "$status"
