"""Control channel for tests: one JSON command per line; every answer is a line
"OK <n>" or "ERR <n>" followed by n bytes (JSON, or raw bytes where stated).

Commands:
  {"cmd": "routes", "routes": [...]}   replace the routes of the XML service
  {"cmd": "add", "route": {...}, "first": false}
  {"cmd": "requests"}                  JSON list of the recorded requests
  {"cmd": "raw", "index": -1}          the raw bytes (head and body) of one request
  {"cmd": "count"}                     {"requests": n, "connections": n}
  {"cmd": "wait", "count": n, "timeout_ms": t}  waits until n requests arrived
  {"cmd": "clear"}                     forget the recorded requests
  {"cmd": "quit"}                      stop the simulator
  push, channels, wait_channels, drop  long-lived channels (sim/alarm.py)
"""

import asyncio
import json


class ControlService:
    def __init__(self, state, stop_event):
        self.state = state
        self.stop_event = stop_event

    async def handle(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                try:
                    ok, payload = True, await self.run(json.loads(line))
                except Exception as e:  # a bad command is answered, never fatal
                    ok, payload = False, str(e).encode()
                if isinstance(payload, (dict, list)):
                    payload = json.dumps(payload).encode()
                writer.write(b"%s %d\n" % (b"OK" if ok else b"ERR", len(payload)) + payload)
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()

    async def run(self, cmd):
        name = cmd.get("cmd")
        st = self.state
        if name == "routes":
            st.set_routes(cmd.get("routes", []))
            return {}
        if name == "add":
            st.add_route(cmd["route"], bool(cmd.get("first", False)))
            return {}
        if name == "requests":
            return [st.describe(r) for r in st.requests]
        if name == "raw":
            return st.requests[int(cmd.get("index", -1))]["raw"]
        if name == "count":
            return {"requests": len(st.requests), "connections": st.connections}
        if name == "wait":
            want = int(cmd.get("count", 1))
            loop = asyncio.get_running_loop()
            deadline = loop.time() + int(cmd.get("timeout_ms", 5000)) / 1000.0
            while len(st.requests) < want:
                left = deadline - loop.time()
                if left <= 0:
                    raise TimeoutError("only %d requests" % len(st.requests))
                st.changed.clear()
                try:
                    await asyncio.wait_for(st.changed.wait(), left)
                except asyncio.TimeoutError:
                    pass
            return {"requests": len(st.requests)}
        if name == "clear":
            st.requests.clear()
            return {}
        if name == "quit":
            self.stop_event.set()
            return {}
        if name in st.handlers:
            return await st.handlers[name](cmd)
        raise ValueError("unknown command %r" % name)
