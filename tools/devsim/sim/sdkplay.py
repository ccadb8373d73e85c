"""The device's private streaming service: a GET whose path contains "sdk/play" (any letter
case) carries a binary open message; the device answers with an HTTP head and from then on
both sides exchange binary messages on that connection (every number big-endian):

  client -> device: a 32-byte command head (total length, 8 zero bytes, command, 16 zero
                    bytes) and its rest: the open message, heartbeats, playback commands
  device -> client: live:      a 16-byte status reply (total, 0, status, 0), head length,
                               stream head, packaging byte; then plain data or frames
                    playback:  a status reply, (new style) the conversion and start-play
                               replies, the head prefix and head; then blocks of
                               (total, type, payload): 20 data, 19 head, 21 end, 14 error

Configuration (control command {"cmd": "sdkplay", "config": {...}}; "connections": [...]
gives one configuration per connection, in order, before the default one):

  style          "new" (default) or "old": playback device style
  status         status value of the live or playback status reply (1)
  head_delay_ms  pause before the answer head (also before a Digest challenge)
  http_status    HTTP status of the answer head (200); 300 and above end after the body
  http_body      body of a failed answer
  digest         {"realm", "user", "password"}: a request without a valid Digest answer
                 gets 401 with a challenge
  head_size      stream head length (40; at least 40 carries the "KVSH" layout)
  head_len_field value written as the head length instead of the real one
  pack_type      live packaging byte (2); 4 frames live data
  reply_piece    send every reply in pieces of this many bytes (0: whole)
  reply_delay_ms pause between two pieces
  startplay_state  state of the start-play reply (19)
  convert_reply  [code, state] of the conversion reply ([95, 1])
  script         actions after the head, in order:
                   {"data": n}          n pattern bytes (playback: one type-20 block)
                   {"raw_b64": text}    bytes as given, unframed
                   {"block": type, "size": n}   a playback block with n pattern bytes
                   {"head_block": n, "h": v}    a type-19 block with an n-byte head (h: field)
                   {"frames": [sizes], "garbage": n}  live frames (packaging 4)
                   {"finish": true}     type-21 block     {"exception": true} type-14 block
                   {"sleep_ms": n}      {"close": true}   {"silent": true}
                   {"reset": true}      the connection is reset (a loss)
  stream         {"bytes": n, "chunk": c, "rate_bps": r}: then pattern data (blocks of c
                 bytes on playback) at full speed or at r bits per second; n 0: endless
  clip           {"path": file, "fps": f}: then an H.264 Annex-B file, one frame of the
                 library's frame layout per access unit, at f frames per second (0: full speed);
                 "log_sends": true records the monotonic time at which each frame is written
                 ({"cmd": "sdkplay_sends"}: [[connection, frame index, seconds], ...])
  end            what follows the data: "hold" (default), "close", "finish"

Every message received is recorded with its arrival time ({"cmd": "sdkplay_log"}); the
device pauses sending on a pause command and goes on after resume. {"cmd": "sdkplay_drop"}
resets every stream connection open at that moment (a loss for the client).
The stream connections being served now: {"cmd": "sdkplay_open"} answers {"open": n}.
"""

import asyncio
import base64
import hashlib
import os
import socket
import struct
import time

PATTERN_PERIOD = 251
DEF_DVR_PREVIEW = 0x30000
DEF_DVR_ZERO_PREVIEW = 0x130000
DEF_DVR_PLAYBACK = 0x30102
DEF_DVR_REVERSE_PLAYBACK = 0x30124
DEF_DVR_STARTPLAY = 0x30103
DEF_DVR_PAUSE = 0x30107
DEF_DVR_RESUME = 0x30108
DEF_DVR_CONVERT_PLAYBACK_CFG = 0x30127
MAX_MESSAGE = 4096

_PATTERN = bytes(range(PATTERN_PERIOD)) * 1024


def pattern(offset, n):
    """n bytes of the repeating pattern, starting at stream offset `offset`."""
    out = bytearray()
    while n > 0:
        start = offset % PATTERN_PERIOD
        take = min(n, len(_PATTERN) - start)
        out += _PATTERN[start:start + take]
        n -= take
        offset += take
    return bytes(out)


def stream_head(size):
    """A stream head in the library's layout: "KVSH", version 1, H.264 frames, 352x288, 25 fps."""
    head = b"KVSH" + struct.pack("<HHHHHHHHIIH", 1, 1, 0, 352, 288, 25, 0, 0, 0, 0, 0) + bytes(10)
    if size < len(head):
        return pattern(0, size)
    return head + pattern(0, size - len(head))


def h264_access_units(data):
    """Splits an Annex-B stream into access units (each with its start codes)."""
    starts = []
    i = 0
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append(j - 1 if j > 0 and data[j - 1] == 0 else j)
        i = j + 3
    units, current, has_slice = [], b"", False
    for k, s in enumerate(starts):
        e = starts[k + 1] if k + 1 < len(starts) else len(data)
        nal = data[s:e]
        hdr = nal[nal.find(b"\x00\x01") + 2:]
        t = hdr[0] & 0x1F if hdr else 0
        first_slice = t in (1, 5) and len(hdr) > 1 and (hdr[1] & 0x80)
        if has_slice and (t in (6, 7, 8, 9) or first_slice):
            units.append(current)
            current, has_slice = b"", False
        current += nal
        has_slice = has_slice or t in (1, 5)
    if current:
        units.append(current)
    return units


def frame(payload, pts_ms, dts_ms=None):
    """A frame of siblings/include/StreamHead.h: magic, length, presentation time, on-screen
    time, decode time (the presentation time when the stream has no reordered frames)."""
    return b"KVFR" + struct.pack("<IIII", len(payload), pts_ms, 0, pts_ms if dts_ms is None else dts_ms) + payload


class _Conn:
    """One stream connection: its configuration, recorded messages and pause state."""

    def __init__(self, svc, cfg, writer, conn_id):
        self.svc, self.cfg, self.writer, self.id = svc, cfg, writer, conn_id
        self.commands = asyncio.Queue()
        self.resumed = asyncio.Event()
        self.resumed.set()
        self.offset = 0

    async def send(self, data):
        piece = int(self.cfg.get("reply_piece", 0))
        if piece <= 0:
            self.writer.write(data)
            await self.writer.drain()
            return
        for i in range(0, len(data), piece):
            self.writer.write(data[i:i + piece])
            await self.writer.drain()
            delay = self.cfg.get("reply_delay_ms", 0)
            if delay:
                await asyncio.sleep(delay / 1000.0)

    async def data(self, payload, playback):
        """Media data: raw on live, one type-20 block on playback; waits while paused."""
        await self.resumed.wait()
        if playback:
            payload = struct.pack(">II", len(payload) + 8, 20) + payload
        self.writer.write(payload)
        await self.writer.drain()


class SdkPlayService:
    def __init__(self, state):
        self.state = state
        self.default = {}
        self.per_connection = []
        self.log = []
        self.changed = asyncio.Event()
        self.started = time.monotonic()
        self.conn_count = 0
        self.open_conns = set()
        self.sends = []
        self.clips = {}  # (path, size, mtime) -> its access units, split once for every connection
        state.handlers["sdkplay"] = self.cmd_config
        state.handlers["sdkplay_drop"] = self.cmd_drop
        state.handlers["sdkplay_sends"] = self.cmd_sends
        state.handlers["sdkplay_open"] = self.cmd_open
        state.handlers["sdkplay_log"] = self.cmd_log
        state.handlers["sdkplay_wait"] = self.cmd_wait
        state.takeovers.append(self)

    # ---- control -------------------------------------------------------------------------------
    async def cmd_config(self, cmd):
        self.default = dict(cmd.get("config", {}))
        self.per_connection = list(cmd.get("connections", []))
        if cmd.get("clear_log", True):
            self.log.clear()
        return {}

    async def cmd_log(self, cmd):
        return self.log

    async def cmd_drop(self, cmd):
        dropped = 0
        for conn in list(self.open_conns):
            sock = conn.writer.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.writer.transport.abort()
            dropped += 1
        return {"dropped": dropped}

    async def cmd_open(self, cmd):
        return {"open": len(self.open_conns)}

    async def cmd_sends(self, cmd):
        sends, self.sends = self.sends, []
        return sends

    async def cmd_wait(self, cmd):
        want, command = int(cmd.get("count", 1)), cmd.get("command")
        loop = asyncio.get_running_loop()
        deadline = loop.time() + int(cmd.get("timeout_ms", 5000)) / 1000.0
        while True:
            n = sum(1 for e in self.log if command is None or e["command"] == command)
            if n >= want:
                return {"count": n}
            left = deadline - loop.time()
            if left <= 0:
                raise TimeoutError("only %d messages" % n)
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), left)
            except asyncio.TimeoutError:
                pass

    def record(self, conn_id, data):
        self.log.append({"conn": conn_id, "t_ms": (time.monotonic() - self.started) * 1000.0,
                         "length": struct.unpack(">I", data[0:4])[0] if len(data) >= 4 else 0,
                         "command": struct.unpack(">I", data[12:16])[0] if len(data) >= 16 else 0,
                         "hex": data.hex()})
        self.changed.set()

    # ---- takeover from the HTTP service ---------------------------------------------------------
    @staticmethod
    def wants(target):
        return "sdk/play" in target.lower()

    async def serve(self, method, target, headers, body, reader, writer):
        """Runs one stream connection after its request head and body were read; False: the
        connection closes afterwards."""
        cfg = self.per_connection.pop(0) if self.per_connection else self.default
        self.conn_count += 1
        conn = _Conn(self, cfg, writer, self.conn_count)
        self.open_conns.add(conn)
        self.record(conn.id, body)
        # Every byte after the open request is read as messages, also before the answer head.
        reader_task = asyncio.ensure_future(self._read_messages(conn, reader))
        try:
            if cfg.get("head_delay_ms"):
                await asyncio.sleep(cfg["head_delay_ms"] / 1000.0)
            if not await self._authorised(cfg, method, target, headers, writer):
                return False
            status = int(cfg.get("http_status", 200))
            if status >= 300:
                text = cfg.get("http_body", "").encode()
                writer.write(b"HTTP/1.1 %d Error\r\nContent-Type: application/xml\r\nContent-Length: %d\r\n\r\n%s"
                             % (status, len(text), text))
                await writer.drain()
                return False
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Connection: keep-alive\r\n\r\n")
            await writer.drain()
            command = struct.unpack(">I", body[12:16])[0] if len(body) >= 16 else 0
            playback = command in (DEF_DVR_PLAYBACK, DEF_DVR_REVERSE_PLAYBACK)
            ok = await (self._open_playback(conn) if playback else self._open_live(conn))
            if ok:
                await self._stream(conn, playback, reader_task)
            else:
                await reader_task
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            reader_task.cancel()
            self.open_conns.discard(conn)
        return False

    async def _authorised(self, cfg, method, target, headers, writer):
        dg = cfg.get("digest")
        if not dg:
            return True
        auth = next((v for n, v in headers if n.lower() == "authorization"), "")
        if auth.startswith("Digest "):
            fields = {}
            for part in auth[7:].split(","):
                k, _, v = part.strip().partition("=")
                fields[k] = v.strip('"')
            md5 = lambda s: hashlib.md5(s.encode()).hexdigest()  # noqa: E731
            ha1 = md5("%s:%s:%s" % (dg["user"], dg["realm"], dg["password"]))
            ha2 = md5("%s:%s" % (method, fields.get("uri", "")))
            if fields.get("response") == md5("%s:%s:%s" % (ha1, fields.get("nonce", ""), ha2)):
                return True
        writer.write(b'HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm="%s", nonce="%s"\r\n'
                     b"Content-Length: 0\r\n\r\n" % (dg["realm"].encode(), b"n0nce" + os.urandom(4).hex().encode()))
        await writer.drain()
        return False

    async def _read_messages(self, conn, reader):
        """Records every message of the client and acts on pause and resume."""
        try:
            while True:
                head = await reader.readexactly(32)
                total = struct.unpack(">I", head[0:4])[0]
                if total < 32 or total > MAX_MESSAGE:
                    return
                data = head + await reader.readexactly(total - 32)
                self.record(conn.id, data)
                command = struct.unpack(">I", head[12:16])[0]
                if command == DEF_DVR_PAUSE:
                    conn.resumed.clear()
                elif command == DEF_DVR_RESUME:
                    conn.resumed.set()
                await conn.commands.put(command)
        except (ConnectionError, asyncio.IncompleteReadError):
            return

    async def _next_command(self, conn, wanted):
        while True:
            command = await conn.commands.get()
            if command in wanted:
                return command

    def _head(self, cfg):
        return stream_head(int(cfg.get("head_size", 40)))

    async def _open_live(self, conn):
        cfg = conn.cfg
        head = self._head(cfg)
        hlen = int(cfg.get("head_len_field", len(head)))
        body = struct.pack(">I", hlen) + head + struct.pack("b", int(cfg.get("pack_type", 2))) + bytes(3)
        status = int(cfg.get("status", 1))
        total = int(cfg.get("total_field", 16 + len(body)))
        await conn.send(struct.pack(">IIII", total, 0, status, 0) + (body if status == 1 else b""))
        return status == 1

    async def _open_playback(self, conn):
        cfg = conn.cfg
        head = self._head(cfg)
        hlen = int(cfg.get("head_len_field", len(head)))
        status = int(cfg.get("status", 1))
        if cfg.get("style", "new") == "old":
            await conn.send(struct.pack(">IIII", 16, 19, 0, 0))
            await conn.send(struct.pack(">II", 0, hlen) + head)
            return True
        await conn.send(struct.pack(">IIII", 44, 0, status, 0) + bytes(28 if status == 1 else 0))
        if status != 1:
            return False
        command = await self._next_command(conn, (DEF_DVR_CONVERT_PLAYBACK_CFG, DEF_DVR_STARTPLAY))
        if command == DEF_DVR_CONVERT_PLAYBACK_CFG:
            code, state = cfg.get("convert_reply", [95, 1])
            await conn.send(struct.pack(">III", 0, code, state))
            if [code, state] != [95, 1]:
                return False
            await self._next_command(conn, (DEF_DVR_STARTPLAY,))
        state = int(cfg.get("startplay_state", 19))
        await conn.send(struct.pack(">II", 0, state))
        if state != 19:
            return False
        await conn.send(struct.pack(">IIII", 0, 0, 0, hlen) + head)
        return True

    async def _stream(self, conn, playback, reader_task):
        cfg, w = conn.cfg, conn.writer
        for step in cfg.get("script", []):
            if "data" in step:
                n = int(step["data"])
                await conn.data(pattern(conn.offset, n), playback)
                conn.offset += n
            elif "raw_b64" in step:
                await conn.resumed.wait()
                w.write(base64.b64decode(step["raw_b64"]))
            elif "block" in step:
                await conn.resumed.wait()
                n = int(step.get("size", 0))
                total = int(step.get("total", n + 8))
                w.write(struct.pack(">II", total, int(step["block"])) + pattern(conn.offset, n))
                conn.offset += n
            elif "head_block" in step:
                head = stream_head(int(step["head_block"]))
                h = int(step.get("h", len(head)))
                w.write(struct.pack(">II", 8 + 16 + len(head), 19) + struct.pack(">IIII", 0, 0, 0, h) + head)
            elif "frames" in step:
                w.write(pattern(7, int(step.get("garbage", 0))))
                for size in step["frames"]:
                    packet = bytearray(pattern(conn.offset, size - 4))
                    packet[8:12] = b"\x55\x66\x77\x88"
                    conn.offset += size - 4
                    w.write(bytes([0x03, 0x00]) + struct.pack("<H", size) + bytes(packet))
            elif step.get("finish"):
                w.write(struct.pack(">II", 8, 21))
            elif step.get("exception"):
                w.write(struct.pack(">II", 8, 14))
            elif "sleep_ms" in step:
                await w.drain()
                await asyncio.sleep(step["sleep_ms"] / 1000.0)
            elif step.get("close"):
                await w.drain()
                return
            elif step.get("reset"):
                sock = w.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                w.transport.abort()
                return
            elif step.get("silent"):
                await w.drain()
                await reader_task
                return
            await w.drain()
        if "stream" in cfg:
            await self._pattern_stream(conn, playback, cfg["stream"])
        if "clip" in cfg:
            await self._clip(conn, playback, cfg["clip"])
        end = cfg.get("end", "hold")
        if end == "finish" and playback:
            w.write(struct.pack(">II", 8, 21))
            await w.drain()
        if end == "hold" or end == "finish":
            await reader_task

    async def _pattern_stream(self, conn, playback, spec):
        total, chunk = int(spec.get("bytes", 0)), int(spec.get("chunk", 65536))
        rate = float(spec.get("rate_bps", 0))
        begin = time.monotonic()
        sent = 0
        # One buffer of pattern bytes, cut so that every piece continues the pattern.
        big = pattern(0, chunk + PATTERN_PERIOD)
        while total == 0 or sent < total:
            n = chunk if total == 0 else min(chunk, total - sent)
            start = sent % PATTERN_PERIOD
            await conn.data(big[start:start + n], playback)
            sent += n
            if rate > 0:
                ahead = sent * 8 / rate - (time.monotonic() - begin)
                if ahead > 0:
                    await asyncio.sleep(ahead)

    async def _clip(self, conn, playback, spec):
        path = spec["path"]
        st = os.stat(path)
        key = (path, st.st_size, st.st_mtime_ns)
        if key not in self.clips:
            with open(path, "rb") as f:
                self.clips[key] = h264_access_units(f.read())
        units = self.clips[key]
        fps = float(spec.get("fps", 25))
        log_sends = bool(spec.get("log_sends", False))
        begin = time.monotonic()
        for i, unit in enumerate(units):
            ts = int(i * 1000 / (fps if fps > 0 else 25))
            if log_sends:
                self.sends.append([conn.id, i, time.monotonic()])
            await conn.data(frame(unit, ts), playback)
            if fps > 0:
                ahead = (i + 1) / fps - (time.monotonic() - begin)
                if ahead > 0:
                    await asyncio.sleep(ahead)
