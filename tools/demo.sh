#!/usr/bin/env bash
# Runs the example hosts against the device simulator and GStreamer's RTSP server:
#   tools/demo.sh <build folder> [output folder]
# kvdemo walks the device's features; first_hour (when built and python3-gi is installed) a
# newcomer's first hour over RTSP. Every file they write (recording, snapshot, download,
# exported logs) and the peers' logs stay in the output folder (an absent or empty one; by
# default <build>/demo, emptied first), which is named at the end; the temporary folder of the clip and the firmware package
# is removed. Exits with kvdemo's status, or first_hour's when kvdemo passed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: tools/demo.sh <build folder> [output folder]}" && pwd)
python=${KV_PYTHON:-/usr/bin/python3}
# shellcheck source=tools/peers.sh
. "$here/peers.sh"
if [ $# -ge 2 ]; then
  out=$2
  [ ! -e "$out" ] || [ -z "$(ls -A "$out")" ] || { echo "tools/demo.sh: $out is not empty" >&2; exit 2; }
else
  out=$build/demo
  rm -rf "$out"
fi
mkdir -p "$out/logs" "$out/first_hour"
out=$(cd "$out" && pwd)
work=$(mktemp -d /tmp/kv-demo-XXXXXX)
cleanup() {
  kv_stop_peers
  rm -rf "$work"
}
trap cleanup EXIT

kv_start_devsim "$out/logs"
echo "device simulator on $KV_DEVSIM_URL"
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
"$python" - "$KV_DEVSIM_PORTS" "$work/clip.h264" "$work/clip.packets" <<'PY'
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
kv_start_rtsp "$out/logs"
[ -n "$KV_RTSP_URL" ] && echo "RTSP server on $KV_RTSP_URL" || echo "RTSP server: not available (python3-gi missing)"

status=0
echo "== kvdemo"
KV_DEMO_OUT="$out" "$build/bin/kvdemo" "$KV_DEVSIM_URL" "$build/lib/libKorvantis.so" "" "$work/firmware.bin" \
  "$KV_RTSP_URL" || status=$?
if [ -n "$KV_RTSP_URL" ] && [ -x "$build/bin/first_hour" ]; then
  echo "== first_hour"
  fh=0
  "$build/bin/first_hour" "$KV_DEVSIM_URL" "$KV_RTSP_URL" "$out/first_hour" || fh=$?
  [ "$status" -ne 0 ] || status=$fh
fi
kv_stop_peers
echo "== demo files in $out:"
(cd "$out" && find . -type f | sed 's|^\./||' | sort | while read -r f; do printf '  %-28s %s bytes\n' "$f" "$(stat -c %s "$f")"; done)
exit $status
