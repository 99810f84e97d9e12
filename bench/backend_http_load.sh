#!/usr/bin/env bash
# Requests per second and p99 latency of the backend's GET / and GET /settings on loopback
# under wrk, beside nginx serving a static body of the same size in the same run; the
# backend and nginx each get one core (taskset), wrk another. Prints the ratios.
#
#   bench/backend_http_load.sh [path/to/main]   (default: build/release/backend/main)
# Needs wrk and nginx-light (tools/packages.txt). nginx runs on a loopback port with its own
# configuration in a temporary folder, never as a system service. Before measuring, both
# servers must answer every path with 200 and bodies of the same size; any answer wrk counts
# as non-2xx, or any socket error, fails the run instead of printing a figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
main=${1:-$root/build/release/backend/main}
duration=${BENCH_DURATION:-5s}
connections=${BENCH_CONNECTIONS:-16}
[ -x "$main" ] || { echo "no backend at $main (cmake --preset release && cmake --build --preset release --target main)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/norvu-bench-load-XXXXXX)
# nginx's worker runs as an unprivileged user: the static files live in a folder of their own
# that it can read (mktemp makes 0700 folders), apart from the backend's data folder.
www=$(mktemp -d /tmp/norvu-bench-www-XXXXXX)
chmod 0755 "$www"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid" 2>/dev/null)" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work" "$www"
}
fail() { echo "backend_http_load: $*" >&2; exit 1; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() { for _ in $(seq 1 200); do (echo > /dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

ncpu=$(nproc)
core_server=$(( ncpu > 2 ? 1 : 0 ))
core_wrk=$(( ncpu > 2 ? 2 : 0 ))
token=bench-token-0123456789

bport=$(free_port)
NORVU_PHONE_DATA_PATH="$work/data" NORVU_PHONE_BACKEND_TOKEN=$token NORVU_PHONE_LOG_LEVEL=WARNING \
  taskset -c "$core_server" "$main" --port "$bport" >/dev/null 2>"$work/backend.err" &
pids+=($!)
wait_port "$bport" || { cat "$work/backend.err"; exit 1; }

# The status of GET url (extra curl options after it); the body goes to file.
fetch() {
  local url=$1 file=$2; shift 2
  curl -s -o "$file" -w '%{http_code}' "$@" "$url"
}

# Static files of the same sizes as the backend's answers.
declare -A file_of=([/]=root.json [/settings]=settings.json)
for path in / /settings; do
  status=$(fetch "http://127.0.0.1:$bport$path" "$www/${file_of[$path]}" -H "X-Norvu-Phone-Token: $token")
  [ "$status" = 200 ] || fail "the backend answers GET $path with $status"
  chmod 0644 "$www/${file_of[$path]}"
done
nport=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$nport;
    root $www;
    location = / { try_files /root.json =404; }
    location = /settings { try_files /settings.json =404; }
  }
}
CONF
taskset -c "$core_server" "$nginx_bin" -p "$work" -c "$work/nginx.conf" 2>"$work/nginx.err" &
pids+=($!)
wait_port "$nport" || { cat "$work/nginx.err" "$work/nginx-error.log" 2>/dev/null; exit 1; }

# The baseline must serve what the backend serves: 200 and a body of the same size.
for path in / /settings; do
  status=$(fetch "http://127.0.0.1:$nport$path" "$work/nginx-answer")
  [ "$status" = 200 ] || fail "nginx answers GET $path with $status (its error log: $(tail -n 1 "$work/nginx-error.log" 2>/dev/null))"
  want=$(stat -c %s "$www/${file_of[$path]}")
  got=$(stat -c %s "$work/nginx-answer")
  [ "$got" = "$want" ] || fail "nginx answers GET $path with $got bytes, the backend with $want"
done

# wrk's "Requests/sec" and its 99% latency in microseconds, into rps and p99. Fails when wrk
# saw answers other than 2xx/3xx, socket errors, or no requests at all.
run_wrk() {
  local url=$1; shift
  local out
  out=$(taskset -c "$core_wrk" wrk -t1 -c"$connections" -d"$duration" --latency "$@" "$url") ||
    fail "wrk failed on $url"
  if grep -q 'Non-2xx or 3xx responses' <<<"$out"; then
    fail "$url: $(grep 'Non-2xx or 3xx responses' <<<"$out" | sed 's/^ *//')"
  fi
  if grep -q 'Socket errors' <<<"$out"; then
    fail "$url: $(grep 'Socket errors' <<<"$out" | sed 's/^ *//')"
  fi
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; u=v; gsub(/[0-9.]/,"",u); gsub(/[a-z]/,"",v); if(u=="ms") v*=1000; else if(u=="s") v*=1000000; print v}' <<<"$out")
  awk -v r="$rps" 'BEGIN { exit !(r > 0) }' || fail "$url: wrk counted no requests"
}

printf '%-10s %12s %10s %12s %10s %8s\n' path backend_rps p99_us nginx_rps p99_us ratio
for path in / /settings; do
  run_wrk "http://127.0.0.1:$bport$path" -H "X-Norvu-Phone-Token: $token"
  brps=$rps bp99=$p99
  run_wrk "http://127.0.0.1:$nport$path"
  nrps=$rps np99=$p99
  ratio=$(awk -v a="$brps" -v b="$nrps" 'BEGIN { printf "%.2f", a / b }')
  printf '%-10s %12s %10s %12s %10s %8s\n' "$path" "$brps" "$bp99" "$nrps" "$np99" "$ratio"
done
echo "(goal: ratio >= 0.50; $connections connections, $duration each, server on core $core_server, wrk on core $core_wrk)"
