#!/usr/bin/env bash
# Latency that the backend's hosted-database proxy adds to one request (p50 and p99), beside
# nginx proxying the same upstream in the same run, with a plain and with a TLS upstream.
#
#   bench/proxy_latency.sh [path/to/main]   (default: build/release/backend/main)
#
# The upstream is an nginx serving a 1 KB JSON answer (its own process and core). wrk sends
# one request at a time (one connection) to the upstream directly, through the backend's
# "/api/norvu/sb/..." and through an nginx "location" with an upstream keep-alive pool; the
# added latency is the proxied figure less the direct one. The backend and the proxying nginx
# get the same core. Needs wrk, nginx-light and openssl (tools/packages.txt). Every nginx runs
# on a loopback port with its own configuration in a temporary folder, never as a service.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
main=${1:-$root/build/release/backend/main}
duration=${BENCH_DURATION:-5s}
[ -x "$main" ] || { echo "no backend at $main (cmake --preset release && cmake --build --preset release --target main)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/norvu-bench-proxy-XXXXXX)
chmod 755 "$work"  # nginx's workers run as nobody
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f" 2>/dev/null)" 2>/dev/null || true; done
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() { for _ in $(seq 1 200); do (echo > /dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

ncpu=$(nproc)
core_proxy=$(( ncpu > 3 ? 1 : 0 ))
core_upstream=$(( ncpu > 3 ? 2 : 0 ))
core_wrk=$(( ncpu > 3 ? 3 : 0 ))
token=bench-token-0123456789

# A throw-away authority and certificate for the TLS upstream.
mkdir -p "$work/ca"
sh "$root/tests/fakes/make_test_ca.sh" "$work/ca"
chmod -R a+rX "$work/ca"

# The upstream's answer: a PostgREST-like list of rows, about 1 KB.
mkdir -p "$work/www/rest/v1"
/usr/bin/python3 -c 'import json; print(json.dumps([{"id": i, "caller": "caller-%d" % i, "seconds": 60 + i, "team": "red"} for i in range(16)]), end="")' \
  > "$work/www/rest/v1/calls"
chmod -R a+rX "$work/www"

# nginx_conf NAME BODY: a configuration with its own pid, logs and temporary folders.
nginx_conf() {
  local name=$1 body=$2
  mkdir -p "$work/$name"
  cat > "$work/$name.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/$name.pid;
error_log $work/$name-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  client_body_temp_path $work/$name/body;
  proxy_temp_path $work/$name/proxy;
  fastcgi_temp_path $work/$name/fastcgi;
  uwsgi_temp_path $work/$name/uwsgi;
  scgi_temp_path $work/$name/scgi;
  $body
}
CONF
}

up_plain=$(free_port)
up_tls=$(free_port)
nginx_conf upstream "
  server { listen 127.0.0.1:$up_plain; root $work/www; }
  server { listen 127.0.0.1:$up_tls ssl; root $work/www;
           ssl_certificate $work/ca/server.pem; ssl_certificate_key $work/ca/server.key; }"
taskset -c "$core_upstream" "$nginx_bin" -p "$work" -c "$work/upstream.conf" 2>"$work/upstream.err" &
pids+=($!)

px_plain=$(free_port)
px_tls=$(free_port)
nginx_conf proxy "
  upstream plain_up { server 127.0.0.1:$up_plain; keepalive 16; }
  upstream tls_up { server 127.0.0.1:$up_tls; keepalive 16; }
  server { listen 127.0.0.1:$px_plain;
           location /api/norvu/sb/ { proxy_pass http://plain_up/; proxy_http_version 1.1;
                                     proxy_set_header Connection \"\"; } }
  server { listen 127.0.0.1:$px_tls;
           location /api/norvu/sb/ { proxy_pass https://tls_up/; proxy_http_version 1.1;
                                     proxy_set_header Connection \"\"; proxy_ssl_session_reuse on;
                                     proxy_ssl_verify on; proxy_ssl_trusted_certificate $work/ca/ca.pem;
                                     proxy_ssl_name localhost; } }"
taskset -c "$core_proxy" "$nginx_bin" -p "$work" -c "$work/proxy.conf" 2>"$work/proxy.err" &
pids+=($!)

start_backend() {  # start_backend PORT SUPABASE_URL
  mkdir -p "$work/data-$1"
  NORVU_PHONE_DATA_PATH="$work/data-$1" NORVU_PHONE_BACKEND_TOKEN=$token NORVU_PHONE_LOG_LEVEL=WARNING \
    NORVU_SUPABASE_URL=$2 SSL_CERT_FILE="$work/ca/ca.pem" \
    taskset -c "$core_proxy" "$main" --port "$1" >/dev/null 2>"$work/backend-$1.err" &
  pids+=($!)
}
be_plain=$(free_port)
be_tls=$(free_port)
start_backend "$be_plain" "http://127.0.0.1:$up_plain"
start_backend "$be_tls" "https://127.0.0.1:$up_tls"

for p in "$up_plain" "$up_tls" "$px_plain" "$px_tls" "$be_plain" "$be_tls"; do
  wait_port "$p" || { cat "$work"/*.err "$work"/*-error.log 2>/dev/null; exit 1; }
done

# Every route answers 200 with the upstream's body before anything is measured.
expected=$(cat "$work/www/rest/v1/calls")
check() {  # check URL
  local status body
  body=$(curl -s --cacert "$work/ca/ca.pem" -H "X-Norvu-Phone-Token: $token" -w '\n%{http_code}' "$1")
  status=${body##*$'\n'}
  body=${body%$'\n'*}
  if [ "$status" != 200 ] || [ "$body" != "$expected" ]; then
    echo "baseline check failed for $1: status $status, body: ${body:0:200}" >&2
    cat "$work"/*.err "$work"/*-error.log 2>/dev/null >&2
    exit 1
  fi
}
path=/rest/v1/calls?select=*
check "http://127.0.0.1:$up_plain$path"
check "https://127.0.0.1:$up_tls$path"
for p in "$px_plain" "$px_tls" "$be_plain" "$be_tls"; do check "http://127.0.0.1:$p/api/norvu/sb$path"; done

# wrk's 50% and 99% latency in microseconds, one connection, one request at a time.
latency() {
  local out
  out=$(taskset -c "$core_wrk" wrk -t1 -c1 -d"$duration" --latency -H "X-Norvu-Phone-Token: $token" "$1")
  awk 'function us(v, u) { u = v; gsub(/[0-9.]/, "", u); gsub(/[a-z]/, "", v); if (u == "ms") v *= 1000; else if (u == "s") v *= 1000000; return v }
       $1 == "50%" { p50 = us($2) } $1 == "99%" { p99 = us($2) } END { print p50, p99 }' <<<"$out"
}
direct_https() {  # wrk cannot verify the test authority; it does not need to for timing
  latency "https://127.0.0.1:$up_tls$path"
}

printf '%-6s %-8s %10s %10s %12s %12s\n' upstream via p50_us p99_us added_p50 added_p99
ratio_lines=()
for kind in plain tls; do
  if [ $kind = plain ]; then
    read -r d50 d99 < <(latency "http://127.0.0.1:$up_plain$path")
    bport=$be_plain; nport=$px_plain
  else
    read -r d50 d99 < <(direct_https)
    bport=$be_tls; nport=$px_tls
  fi
  read -r n50 n99 < <(latency "http://127.0.0.1:$nport/api/norvu/sb$path")
  read -r b50 b99 < <(latency "http://127.0.0.1:$bport/api/norvu/sb$path")
  printf '%-6s %-8s %10s %10s %12s %12s\n' $kind direct "$d50" "$d99" - -
  printf '%-6s %-8s %10s %10s %12s %12s\n' $kind nginx "$n50" "$n99" \
    "$(awk -v a="$n50" -v b="$d50" 'BEGIN{printf "%.1f", a-b}')" "$(awk -v a="$n99" -v b="$d99" 'BEGIN{printf "%.1f", a-b}')"
  printf '%-6s %-8s %10s %10s %12s %12s\n' $kind backend "$b50" "$b99" \
    "$(awk -v a="$b50" -v b="$d50" 'BEGIN{printf "%.1f", a-b}')" "$(awk -v a="$b99" -v b="$d99" 'BEGIN{printf "%.1f", a-b}')"
  ratio_lines+=("$kind: backend/nginx added latency p50 $(awk -v b="$b50" -v n="$n50" -v d="$d50" 'BEGIN{printf "%.2f", (b-d)/(n-d)}'), p99 $(awk -v b="$b99" -v n="$n99" -v d="$d99" 'BEGIN{printf "%.2f", (b-d)/(n-d)}')")
done
printf '%s\n' "${ratio_lines[@]}"
echo "(goal: at most 1.25; $duration per run, one connection; proxies on core $core_proxy, upstream on core $core_upstream, wrk on core $core_wrk)"
