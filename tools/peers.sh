# Shell functions that start the demo's peers on 127.0.0.1 with kernel-chosen ports; sourced by
# tools/demo.sh and tests/install/check.sh. Each writes its log into the folder it is given and
# records its process id in KV_PEER_PIDS for kv_stop_peers.
#   kv_start_devsim <folder>   the device simulator with the demo scenario; sets KV_DEVSIM_URL
#                              and KV_DEVSIM_PORTS (its port file)
#   kv_start_rtsp <folder>     GStreamer's RTSP server; sets KV_RTSP_URL to its /live mount, or
#                              leaves it empty when python3-gi is missing
#   kv_stop_peers              stops every peer started
KV_PEER_PIDS=""
kv_tools_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
kv_python=${KV_PYTHON:-/usr/bin/python3}

kv_start_devsim() {
  local dir=$1
  "$kv_python" "$kv_tools_dir/devsim/devsim.py" --scenario "$kv_tools_dir/devsim/scenarios/demo.json" \
    --port-file "$dir/devsim-ports.json" >"$dir/devsim.log" 2>&1 &
  local pid=$!
  KV_PEER_PIDS="$KV_PEER_PIDS $pid"
  for _ in $(seq 100); do
    [ -s "$dir/devsim-ports.json" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$dir/devsim.log" >&2; return 1; }
    sleep 0.1
  done
  KV_DEVSIM_PORTS="$dir/devsim-ports.json"
  KV_DEVSIM_URL="http://127.0.0.1:$("$kv_python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["http"])' "$KV_DEVSIM_PORTS")"
}

kv_start_rtsp() {
  local dir=$1
  KV_RTSP_URL=""
  "$kv_python" "$kv_tools_dir/../tests/common/rtsp_server.py" >"$dir/rtsp.log" 2>&1 &
  local pid=$!
  KV_PEER_PIDS="$KV_PEER_PIDS $pid"
  for _ in $(seq 100); do
    if grep -q '^PORT ' "$dir/rtsp.log"; then
      KV_RTSP_URL="rtsp://127.0.0.1:$(sed -n 's/^PORT //p' "$dir/rtsp.log" | head -1)/live"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
}

kv_stop_peers() {
  local pid
  for pid in $KV_PEER_PIDS; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  KV_PEER_PIDS=""
}
