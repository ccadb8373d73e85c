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
status=0
"$build/bin/kvdemo" "http://127.0.0.1:$port" "$build/lib/libKorvantis.so" "" "$work/firmware.bin" || status=$?
exit $status
