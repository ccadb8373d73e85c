"""Voice talk: the open and close requests, the send channel (PUT, library to device),
whose bytes are recorded with their arrival times, and the receive channel (GET, device to
library), which streams scripted audio, plain or framed (4-byte big-endian length before
each unit), with scripted fragmentation, loss and ending.

Control commands (sim/control.py):
  {"cmd": "voice_config", ...}  changes the fields below (others keep their value)
  {"cmd": "voice_sent"}         {"channels": [{"target", "b64", "times": [[end_offset, ns]]}]}
  {"cmd": "voice_counts"}       {"open", "close", "send", "recv"} requests seen
  {"cmd": "voice_reset"}        defaults again, recordings dropped

Fields: open_path, close_path, audio_path (path prefixes), open_status, close_status,
send_status, recv_status, digest (true: a request without Digest authorisation gets
a 401 challenge), data_b64 (audio the receive channel streams), framed, unit (bytes per
unit, or "adts" for one unit per ADTS frame), drop (unit indices left out), raw_b64 (wire
bytes sent as they are instead), pieces (write sizes, cycled), delay_ms (pause between
writes), lead_ms (pause before the first write), end ("hold": stay open, "close": close after the data),
idle_rate (after the data, mu-law silence at that many bytes a second while the channel is
held open), stats_path (GET: JSON of the counts and the bytes each send channel received).
"""

import asyncio
import base64
import json
import time

DEFAULTS = {
    "open_path": "/voice/open", "close_path": "/voice/close", "audio_path": "/voice/audio",
    "open_status": 200, "close_status": 200, "send_status": 200, "recv_status": 200,
    "digest": False, "data_b64": "", "framed": False, "unit": 320, "drop": [],
    "raw_b64": None, "pieces": [], "delay_ms": 20, "lead_ms": 0, "end": "hold", "idle_rate": 0,
    "stats_path": "/voice/stats",
}

REFUSAL = ('<?xml version="1.0" encoding="UTF-8"?>\n<ResponseStatus><statusCode>4'
           '</statusCode><subStatusCode>notSupport</subStatusCode></ResponseStatus>\n')


def _adts_units(data):
    units, at = [], 0
    while at + 7 <= len(data) and data[at] == 0xFF and (data[at + 1] & 0xF0) == 0xF0:
        n = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        if n < 7:
            break
        units.append(data[at:at + n])
        at += n
    return units


class VoiceService:
    def __init__(self, state):
        self.state = state
        self.reset()
        for name in ("voice_config", "voice_sent", "voice_counts", "voice_reset"):
            state.handlers[name] = self.control
        state.takeovers.append(self)

    def reset(self):
        self.cfg = dict(DEFAULTS)
        self.channels = []  # recorded send channels: target, bytes, times
        self.counts = {"open": 0, "close": 0, "send": 0, "recv": 0}

    async def control(self, cmd):
        name = cmd["cmd"]
        if name == "voice_reset":
            self.reset()
            return {}
        return {"voice_config": self.cmd_config, "voice_sent": self.cmd_sent,
                "voice_counts": self.cmd_counts}[name](cmd)

    def cmd_config(self, cmd):
        for k, v in cmd.items():
            if k != "cmd":
                if k not in DEFAULTS:
                    raise ValueError("unknown voice field " + k)
                self.cfg[k] = v
        return {}

    def cmd_sent(self, cmd):
        return {"channels": [{"target": c["target"], "b64": base64.b64encode(bytes(c["bytes"])).decode(),
                              "times": c["times"]} for c in self.channels]}

    def cmd_counts(self, cmd):
        return dict(self.counts)

    def wants(self, target):
        path = target.split("?", 1)[0].split("#", 1)[0]
        c = self.cfg
        return path in (c["open_path"], c["close_path"], c["stats_path"]) or path.startswith(c["audio_path"])

    async def serve(self, method, target, headers, body, reader, writer):
        """Answers one request on a wanted path; False when the connection ends here."""
        path = target.split("?", 1)[0]
        c = self.cfg
        auth = ""
        for n, v in headers:
            if n.lower() == "authorization":
                auth = v
        if c["digest"] and not auth.startswith("Digest "):
            writer.write(b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"devsim\", "
                         b"nonce=\"6b8b4567327b23c6\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n")
            await writer.drain()
            return True
        if path == c["stats_path"]:
            stats = dict(self.counts, sent=[len(ch["bytes"]) for ch in self.channels])
            body = json.dumps(stats).encode()
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(body), body))
            await writer.drain()
            return True
        if path == c["open_path"] or path == c["close_path"]:
            key = "open" if path == c["open_path"] else "close"
            self.counts[key] += 1
            await self._answer(writer, int(c[key + "_status"]))
            return True
        if method.upper() == "PUT":
            self.counts["send"] += 1
            status = int(c["send_status"])
            if status >= 300:
                await self._answer(writer, status)
                return False
            writer.write(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n")
            await writer.drain()
            await self._record(target, reader)
            return False
        self.counts["recv"] += 1
        status = int(c["recv_status"])
        if status >= 300:
            await self._answer(writer, status)
            return False
        writer.write(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n")
        await writer.drain()
        await self._stream(dict(c), reader, writer)
        return False

    async def _answer(self, writer, status):
        body = b"" if status < 300 else REFUSAL.encode()
        writer.write(b"HTTP/1.1 %d %s\r\nContent-Type: application/xml\r\nContent-Length: %d\r\n\r\n%s"
                     % (status, b"OK" if status < 300 else b"Refused", len(body), body))
        await writer.drain()

    async def _record(self, target, reader):
        chan = {"target": target, "bytes": bytearray(), "times": []}
        self.channels.append(chan)
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                chan["bytes"] += data
                chan["times"].append([len(chan["bytes"]), time.monotonic_ns()])
        except ConnectionError:
            pass

    @staticmethod
    def _wire(c):
        if c["raw_b64"] is not None:
            return base64.b64decode(c["raw_b64"])
        data = base64.b64decode(c["data_b64"])
        if not c["framed"]:
            return data
        if c["unit"] == "adts":
            units = _adts_units(data)
        else:
            size = max(1, int(c["unit"]))
            units = [data[i:i + size] for i in range(0, len(data), size)]
        drop = set(int(i) for i in c["drop"])
        return b"".join(len(u).to_bytes(4, "big") + u for i, u in enumerate(units) if i not in drop)

    async def _stream(self, c, reader, writer):
        wire = self._wire(c)
        pieces = [max(1, int(p)) for p in c["pieces"]] or [len(wire) or 1]
        at, i = 0, 0
        try:
            if c["lead_ms"]:
                await asyncio.sleep(c["lead_ms"] / 1000.0)
            while at < len(wire):
                n = pieces[i % len(pieces)]
                writer.write(wire[at:at + n])
                await writer.drain()
                at += n
                i += 1
                if c["delay_ms"]:
                    await asyncio.sleep(c["delay_ms"] / 1000.0)
            if c["end"] == "close":
                return
            if c["idle_rate"]:
                step = max(1, int(c["idle_rate"]) // 50)
                while not reader.at_eof():
                    writer.write(b"\xff" * step)
                    await writer.drain()
                    try:
                        if await asyncio.wait_for(reader.read(65536), 0.02) == b"":
                            return
                    except asyncio.TimeoutError:
                        pass
            while await reader.read(65536):
                pass
        except ConnectionError:
            pass
