# Sourced by the benchmarks that start servers.
# free_port: a port of 127.0.0.1 where nothing listens now.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}
