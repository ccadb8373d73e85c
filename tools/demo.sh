#!/usr/bin/env bash
# Runs the example host against the device simulator:
#   tools/demo.sh <build folder>
# starts tools/devsim on a kernel-chosen 127.0.0.1 port, runs kvdemo against it, stops the
# simulator and exits with kvdemo's status.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: tools/demo.sh <build folder>}" && pwd)
python=${KV_PYTHON:-/usr/bin/python3}
work=$(mktemp -d /tmp/kv-demo-XXXXXX)
sim=""
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$python" "$here/devsim/devsim.py" --scenario "$here/devsim/scenarios/demo.json" \
  --port-file "$work/ports.json" >"$work/devsim.log" 2>&1 &
sim=$!
for _ in $(seq 100); do
  [ -s "$work/ports.json" ] && break
  kill -0 "$sim" 2>/dev/null || { cat "$work/devsim.log" >&2; exit 1; }
  sleep 0.1
done
port=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["http"])' "$work/ports.json")
echo "device simulator on 127.0.0.1:$port"
# A multi-package firm pack for the simulated device type, scrambled with the default key.
"$python" "$here/../tests/session/firmpack.py" "$work/firmware.bin" \
  '{"key": "5e8a13c7f0429bd6a17e3c0584f2b96d", "kind": "multi", "entries": [{"name": "SIM-1", "size": 300000}, {"name": "", "size": 100000}]}' >/dev/null
# The device's streams: a live view and then a playback of a short H.264 clip with B-frames,
# sent as a camera sends it: the MP4's video with its parameter sets in band, each frame with
# the presentation and decode stamps that ffprobe reads from the MP4.
ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -frames:v 250 -pix_fmt yuv420p \
  -c:v libx264 -preset veryfast -g 25 -bf 3 "$work/clip.mp4"
ffmpeg -v error -y -i "$work/clip.mp4" -c:v copy -bsf:v h264_mp4toannexb -f h264 "$work/clip.h264"
ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,dts_time -of csv=p=0 "$work/clip.mp4" >"$work/clip.packets"
"$python" - "$work/ports.json" "$work/clip.h264" "$work/clip.packets" <<'PY'
import json, socket, sys
ports = json.load(open(sys.argv[1]))
clip, times = sys.argv[2], sys.argv[2] + ".times"
with open(sys.argv[3]) as f, open(times, "w") as out:
    for line in f:
        if line.strip():
            out.write("%.0f %.0f\n" % tuple(float(v) * 1000 for v in line.split(",")[:2]))
live = {"path": clip, "times": times, "fps": 25, "width": 352, "height": 288}
cmd = {"cmd": "sdkplay", "config": {"clip": live, "end": "hold"},
       "connections": [{"clip": live, "end": "hold"},
                       {"clip": live, "end": "finish"}]}
with socket.create_connection(("127.0.0.1", ports["control"])) as s:
    s.sendall((json.dumps(cmd) + "\n").encode())
    s.recv(4096)
PY
# GStreamer's RTSP server for the RTSP live view, when python3-gi is installed.
rtsp=""
"$python" "$here/../tests/common/rtsp_server.py" >"$work/rtsp.log" 2>&1 &
gst=$!
for _ in $(seq 100); do
  if grep -q '^PORT ' "$work/rtsp.log"; then rtsp="rtsp://127.0.0.1:$(sed -n 's/^PORT //p' "$work/rtsp.log" | head -1)/live"; break; fi
  kill -0 "$gst" 2>/dev/null || break
  sleep 0.1
done
status=0
KV_DEMO_OUT="$work" "$build/bin/kvdemo" "http://127.0.0.1:$port" "$build/lib/libKorvantis.so" "" "$work/firmware.bin" "$rtsp" || status=$?
kill "$gst" 2>/dev/null || true; wait "$gst" 2>/dev/null || true
exit $status
