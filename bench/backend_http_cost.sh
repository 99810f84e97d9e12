#!/usr/bin/env bash
# What one GET /settings costs the backend, beside nginx serving a static body of the same
# size in the same run:
#   - user-space instructions per request (callgrind, exact), over one keep-alive connection;
#   - requests per second under wrk with keep-alive on and with it off ("Connection: close",
#     a new connection per request).
# Both servers get the same core (taskset), wrk another. Prints the ratios.
#
#   bench/backend_http_cost.sh [path/to/main]   (default: build/release/backend/main)
# Needs valgrind, wrk and nginx-light (tools/packages.txt). nginx runs on a loopback port with
# its own configuration in a temporary folder, never as a system service. Before anything is
# measured both servers must answer 200 with the same body; any answer wrk counts as non-2xx,
# or any socket error, fails the run instead of printing a figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
main=${1:-$root/build/release/backend/main}
duration=${BENCH_DURATION:-5s}
connections=${BENCH_CONNECTIONS:-16}
requests=${BENCH_REQUESTS:-2000}
[ -x "$main" ] || { echo "no backend at $main (cmake --preset release && cmake --build --preset release --target main)" >&2; exit 1; }
for tool in wrk valgrind callgrind_control; do
  command -v $tool >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/norvu-bench-cost-XXXXXX)
chmod 0755 "$work"  # nginx's worker may run as an unprivileged user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  rm -rf "$work"
}
fail() { echo "backend_http_cost: $*" >&2; exit 1; }
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() { for _ in $(seq 1 600); do (echo > /dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

ncpu=$(nproc)
core_server=$(( ncpu > 2 ? 1 : 0 ))
core_wrk=$(( ncpu > 2 ? 2 : 0 ))
token=bench-token-0123456789
mkdir -p "$work/data" "$work/www" "$work/nginx"

# start_backend PORT [valgrind...]: the backend, its pid in $last_pid.
start_backend() {
  local port=$1; shift
  NORVU_PHONE_DATA_PATH="$work/data" NORVU_PHONE_BACKEND_TOKEN=$token NORVU_PHONE_LOG_LEVEL=WARNING \
    taskset -c "$core_server" "$@" "$main" --port "$port" >/dev/null 2>>"$work/backend.err" &
  last_pid=$!
  pids+=($last_pid)
  wait_port "$port" || { cat "$work/backend.err"; fail "the backend did not start"; }
}
# start_nginx PORT [valgrind...]: one nginx process (no master), its pid in $last_pid.
start_nginx() {
  local port=$1; shift
  cat > "$work/nginx-$port.conf" <<CONF
worker_processes 1;
master_process off;
daemon off;
pid $work/nginx-$port.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location = /settings { try_files /settings.json =404; }
  }
}
CONF
  taskset -c "$core_server" "$@" "$nginx_bin" -p "$work" -c "$work/nginx-$port.conf" 2>>"$work/nginx.err" &
  last_pid=$!
  pids+=($last_pid)
  wait_port "$port" || { cat "$work/nginx.err" "$work/nginx-error.log" 2>/dev/null; fail "nginx did not start"; }
}

# The backend's answer becomes nginx's static file; both must then answer 200 with it.
bport=$(free_port)
start_backend "$bport"
backend_pid=$last_pid
status=$(curl -s -o "$work/www/settings.json" -w '%{http_code}' -H "X-Norvu-Phone-Token: $token" \
  "http://127.0.0.1:$bport/settings")
[ "$status" = 200 ] || fail "the backend answers GET /settings with $status"
chmod 0644 "$work/www/settings.json"
nport=$(free_port)
start_nginx "$nport"
nginx_pid=$last_pid
check() {  # check PORT: 200 and the same body
  local got
  got=$(curl -s -o "$work/answer" -w '%{http_code}' -H "X-Norvu-Phone-Token: $token" "http://127.0.0.1:$1/settings")
  [ "$got" = 200 ] || fail "port $1 answers GET /settings with $got"
  cmp -s "$work/answer" "$work/www/settings.json" || fail "port $1 answers GET /settings with another body"
}
check "$bport"
check "$nport"

# wrk's "Requests/sec" into rps; fails on non-2xx answers, socket errors or no requests.
run_wrk() {
  local url=$1; shift
  local out
  out=$(taskset -c "$core_wrk" wrk -t1 -c"$connections" -d"$duration" "$@" "$url") || fail "wrk failed on $url"
  if grep -q 'Non-2xx or 3xx responses' <<<"$out"; then fail "$url: $(grep 'Non-2xx' <<<"$out" | sed 's/^ *//')"; fi
  if grep -q 'Socket errors' <<<"$out"; then fail "$url: $(grep 'Socket errors' <<<"$out" | sed 's/^ *//')"; fi
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  awk -v r="$rps" 'BEGIN { exit !(r > 0) }' || fail "$url: wrk counted no requests"
}

printf '%-16s %12s %12s %8s\n' figure backend nginx ratio
for mode in keep-alive close; do
  extra=()
  [ $mode = close ] && extra=(-H "Connection: close")
  run_wrk "http://127.0.0.1:$bport/settings" -H "X-Norvu-Phone-Token: $token" "${extra[@]}"
  brps=$rps
  run_wrk "http://127.0.0.1:$nport/settings" "${extra[@]}"
  nrps=$rps
  printf '%-16s %12s %12s %8s\n' "req/s $mode" "$brps" "$nrps" "$(awk -v a="$brps" -v b="$nrps" 'BEGIN { printf "%.2f", a / b }')"
done
kill "$backend_pid" "$nginx_pid" 2>/dev/null || true

# Instructions per request: each server under callgrind, counters zeroed after a warm-up,
# then $requests requests on one keep-alive connection, then a dump.
keepalive_gets() {  # keepalive_gets PORT N: N checked requests on one connection
  /usr/bin/python3 - "$1" "$2" "$token" "$work/www/settings.json" <<'PY'
import http.client, sys
port, n, token, expected = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], open(sys.argv[4], "rb").read()
c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
for _ in range(n):
    c.request("GET", "/settings", headers={"X-Norvu-Phone-Token": token})
    r = c.getresponse()
    body = r.read()
    if r.status != 200 or body != expected:
        sys.exit(f"answer {r.status} with {len(body)} bytes")
PY
}
instructions_per_request() {  # PORT PID NAME
  local port=$1 pid=$2 name=$3
  keepalive_gets "$port" 200 || fail "$name: warm-up failed"
  callgrind_control -z "$pid" >/dev/null 2>&1
  keepalive_gets "$port" "$requests" || fail "$name: the measured requests failed"
  callgrind_control -d "$name" "$pid" >/dev/null 2>&1
  local dump
  for _ in $(seq 1 100); do
    dump=$(grep -l "^desc: Trigger: dump $name" "$work"/cg.* 2>/dev/null | head -n 1 || true)
    [ -n "$dump" ] && grep -q "^summary:" "$dump" && break
    sleep 0.1
  done
  [ -n "$dump" ] || fail "$name: no callgrind dump"
  awk -v n="$requests" '/^summary:/ { printf "%.0f", $2 / n }' "$dump"
}
callgrind=(valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" --dump-instr=no --collect-jumps=no)
bport=$(free_port)
start_backend "$bport" "${callgrind[@]}"
b_ir=$(instructions_per_request "$bport" "$last_pid" backend)
nport=$(free_port)
start_nginx "$nport" "${callgrind[@]}"
n_ir=$(instructions_per_request "$nport" "$last_pid" nginx)
printf '%-16s %12s %12s %8s\n' "instr/request" "$b_ir" "$n_ir" "$(awk -v a="$b_ir" -v b="$n_ir" 'BEGIN { printf "%.2f", a / b }')"
echo "(goals: req/s ratio >= 1.0 keep-alive, >= 0.8 close; instructions ratio <= 2.0;" \
  "$connections connections, $duration each; servers on core $core_server, wrk on core $core_wrk)"
