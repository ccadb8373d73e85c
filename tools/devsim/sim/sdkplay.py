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
  clip           {"path": file, "fps": f}: then an Annex-B file, one frame of the library's
                 frame layout per access unit, in the file's (decode) order, at f frames per
                 second (0: full speed), presentation and decode time stamps i * 1000 / f ms.
                 Optional keys:
                   "codec": "h264" (default) or "h265": how the file is split into access
                            units and the codec the stream head announces
                   "times": a file with one line per access unit in decode order,
                            "pts_ms dts_ms" (a comma also separates; decimals are rounded):
                            the stamps of each frame, as a camera with B-frames sends them;
                            frames then go out at the pace of their decode stamps (f > 0) or
                            at full speed (f 0). Stamps are moved so that the first decode
                            stamp is 0 when any is negative; a line count other than the
                            access unit count refuses the configuration
                   "width", "height", "rate": what the stream head announces (0: unknown);
                            without them the head says 352 x 288 at 25 fps
                   "from": n   the first n access units are left out: a client that joins
                            a live stream mid-GOP (the stamps stay the clip's own)
                   "log_sends": true records the monotonic time at which each frame is
                            written ({"cmd": "sdkplay_sends"}:
                            [[connection, frame index, seconds, pts_ms, dts_ms], ...])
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


CODECS = {"h264": 1, "h265": 2}


def stream_head(size, codec=1, width=352, height=288, rate=25):
    """A stream head in the library's layout: "KVSH", version 1, frames of the codec (1 H.264,
    2 H.265), picture size and rate as given (0: unknown); cut or padded to `size` bytes."""
    head = b"KVSH" + struct.pack("<HHHHHHHHIIH", 1, codec, 0, width, height, rate, 0, 0, 0, 0, 0) + bytes(10)
    if size < len(head):
        return pattern(0, size)
    return head + pattern(0, size - len(head))


def _nal_starts(data):
    """Offsets of the NAL units of an Annex-B stream (a 4-byte start code included)."""
    starts = []
    i = 0
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append(j - 1 if j > 0 and data[j - 1] == 0 else j)
        i = j + 3
    return starts


def _split_units(data, starts_unit):
    """Cuts an Annex-B stream before every NAL unit that starts a new access unit once the
    current one holds a picture: starts_unit(header) -> (starts a unit, is a picture's slice)."""
    starts = _nal_starts(data)
    units, current, has_slice = [], b"", False
    for k, s in enumerate(starts):
        e = starts[k + 1] if k + 1 < len(starts) else len(data)
        nal = data[s:e]
        opens, vcl = starts_unit(nal[nal.find(b"\x00\x01") + 2:])
        if has_slice and opens:
            units.append(current)
            current, has_slice = b"", False
        current += nal
        has_slice = has_slice or vcl
    if current:
        units.append(current)
    return units


def _h264_nal(hdr):
    t = hdr[0] & 0x1F if hdr else 0
    first_slice = t in (1, 5) and len(hdr) > 1 and (hdr[1] & 0x80)
    return bool(t in (6, 7, 8, 9) or first_slice), t in (1, 5)


def _h265_nal(hdr):
    t = (hdr[0] >> 1) & 0x3F if hdr else 63
    vcl = t < 32
    first_slice = vcl and len(hdr) > 2 and (hdr[2] & 0x80)
    # VPS, SPS, PPS, AUD, prefix SEI and the reserved prefix types open a unit.
    return bool(t in (32, 33, 34, 35, 39) or 41 <= t <= 44 or 48 <= t <= 55 or first_slice), vcl


def h264_access_units(data):
    """Splits an H.264 Annex-B stream into access units (each with its start codes)."""
    return _split_units(data, _h264_nal)


def h265_access_units(data):
    """Splits an H.265 Annex-B stream into access units (each with its start codes)."""
    return _split_units(data, _h265_nal)


def read_times(path):
    """The (pts_ms, dts_ms) pairs of a times file, moved so that no decode stamp is negative."""
    times = []
    with open(path) as f:
        for line in f:
            fields = line.replace(",", " ").split()
            if not fields:
                continue
            if len(fields) != 2:
                raise ValueError("times line %d: want \"pts_ms dts_ms\"" % (len(times) + 1))
            pts, dts = (int(round(float(v))) for v in fields)
            if dts > pts:
                raise ValueError("times line %d: decode stamp after the presentation stamp" % (len(times) + 1))
            times.append((pts, dts))
    shift = -min((d for _, d in times), default=0)
    if shift > 0:
        times = [(p + shift, d + shift) for p, d in times]
    return times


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
        self.clips = {}  # (files, codec, rate) -> access units and stamps, split once for every connection
        state.handlers["sdkplay"] = self.cmd_config
        state.handlers["sdkplay_drop"] = self.cmd_drop
        state.handlers["sdkplay_sends"] = self.cmd_sends
        state.handlers["sdkplay_open"] = self.cmd_open
        state.handlers["sdkplay_log"] = self.cmd_log
        state.handlers["sdkplay_wait"] = self.cmd_wait
        state.takeovers.append(self)

    # ---- control -------------------------------------------------------------------------------
    async def cmd_config(self, cmd):
        default, per_connection = dict(cmd.get("config", {})), list(cmd.get("connections", []))
        for cfg in [default] + per_connection:
            if "clip" in cfg:
                self._clip_frames(cfg["clip"])  # a clip that cannot be served is refused now
        self.default, self.per_connection = default, per_connection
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
        clip = cfg.get("clip", {})
        return stream_head(int(cfg.get("head_size", 40)), CODECS[clip.get("codec", "h264")],
                           int(clip.get("width", 352)), int(clip.get("height", 288)), int(clip.get("rate", 25)))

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

    def _clip_frames(self, spec):
        """The clip's access units with their (pts_ms, dts_ms), read and split once for every
        connection; ValueError when the file and its times do not agree."""
        path, times_path = spec["path"], spec.get("times")
        codec = spec.get("codec", "h264")
        if codec not in CODECS:
            raise ValueError("clip codec %r: h264 or h265" % codec)
        fps = float(spec.get("fps", 25))
        key = (path, os.stat(path).st_mtime_ns, os.stat(path).st_size, codec, times_path,
               os.stat(times_path).st_mtime_ns if times_path else 0, fps)
        if key not in self.clips:
            with open(path, "rb") as f:
                data = f.read()
            units = h265_access_units(data) if codec == "h265" else h264_access_units(data)
            if times_path:
                times = read_times(times_path)
                if len(times) != len(units):
                    raise ValueError("clip %s: %d access units but %d times" % (path, len(units), len(times)))
            else:
                rate = fps if fps > 0 else 25
                times = [(int(i * 1000 / rate),) * 2 for i in range(len(units))]
            self.clips[key] = (units, times, bool(times_path))
        return self.clips[key]

    async def _clip(self, conn, playback, spec):
        units, times, timed = self._clip_frames(spec)
        first = max(0, int(spec.get("from", 0)))
        fps = float(spec.get("fps", 25))
        log_sends = bool(spec.get("log_sends", False))
        begin = time.monotonic()
        for i in range(first, len(units)):
            unit, (pts, dts) = units[i], times[i]
            if fps > 0:
                # Each frame leaves at its decode time (at its index without times).
                due = (dts - times[first][1]) / 1000.0 if timed else (i - first) / fps
                ahead = due - (time.monotonic() - begin)
                if ahead > 0:
                    await asyncio.sleep(ahead)
            if log_sends:
                self.sends.append([conn.id, i, time.monotonic(), pts, dts])
            await conn.data(frame(unit, pts, dts), playback)
