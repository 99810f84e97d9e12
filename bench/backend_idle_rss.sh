#!/usr/bin/env bash
# Idle resident memory of the backend service `main`: started with a fresh data folder,
# given a few requests and a "/ws" client's ping, then left idle for two seconds.
#   bench/backend_idle_rss.sh [path/to/main]   (default: build/release/backend/main)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
main=${1:-$root/build/release/backend/main}
[ -x "$main" ] || { echo "no backend at $main" >&2; exit 1; }
work=$(mktemp -d /tmp/norvu-bench-rss-XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
NORVU_PHONE_DATA_PATH="$work/data" NORVU_PHONE_BACKEND_TOKEN=t "$main" --port "$port" >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 200); do (echo > /dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.05; done
for _ in $(seq 1 20); do
  curl -s "http://127.0.0.1:$port/" >/dev/null
  curl -s -H 'X-Norvu-Phone-Token: t' "http://127.0.0.1:$port/settings" >/dev/null
done
curl -s -X PATCH -H 'X-Norvu-Phone-Token: t' -d '{"theme":"light"}' "http://127.0.0.1:$port/settings" >/dev/null
/usr/bin/python3 - "$port" <<'PY'
import asyncio, sys, websockets
async def main():
    async with websockets.connect(f"ws://127.0.0.1:{sys.argv[1]}/ws?token=t") as ws:
        await ws.send('{"type":"ping"}'); await ws.recv()
asyncio.run(main())
PY
sleep 2
rss_kb=$(awk '/^VmRSS/ {print $2}' /proc/$pid/status)
hwm_kb=$(awk '/^VmHWM/ {print $2}' /proc/$pid/status)
threads=$(awk '/^Threads/ {print $2}' /proc/$pid/status)
awk -v r="$rss_kb" -v h="$hwm_kb" -v t="$threads" 'BEGIN { printf "idle RSS %.1f MB (peak %.1f MB, %d threads; goal < 20 MB)\n", r/1024, h/1024, t }'
