"""Long-lived channels of a device: the alarm channel, the alarm stream and the fisheye
listener. A route with "stream": true answers with a head without a length and keeps the
connection open as a channel; "push" lists frames sent right after the head. Tests push
more frames, raw bytes, keep-alives and losses through the control channel.

Frame descriptions (JSON objects, "kind" selects):
  keepalive                        a frame of length 4
  alarm    seed, pictures [lengths], count (default: number of pictures), rect [4 thousandths]
           (the record's rectangle and both of every entry), length_field (756), alarm_type,
           time [year, month, day, hour, minute, second, ms], stamp (true:
           the send time, CLOCK_MONOTONIC ns, as 8 big-endian bytes at record offset 0x80)
  traffic  seed, length_field (368)
  light    seed, type (990 or 991)
  fish     value, info, data_hex, data_len (default: the data's length)
  heartbeat                        a fisheye heartbeat frame (type 0, no record)
  frame    type, hex               any type with the record given in hexadecimal
  raw      hex or text             bytes as they stand (alarm stream, broken lengths);
           size instead: that many letters a, b, ... z, a, ...
  pause    ms                      a pause between frames
  close                            the device closes the connection
Every record kind also takes "truncate" (keep that many record bytes) and "length" (write
that frame length instead of the true one). Unnamed record bytes follow the fill pattern
byte k = (31 * k + seed) & 0xFF; picture i byte j = (j + 13 * i + seed) & 0xFF.

Control commands (installed in the control channel by register()):
  {"cmd": "push", "frames": [...], "channel": -1, "all": false, "repeat": 1}
  {"cmd": "channels"}                              {"live": n, "opened": n}
  {"cmd": "wait_channels", "opened": n, "timeout_ms": t}
  {"cmd": "drop", "all": true}                     the device closes channels (a loss)
"""

import asyncio
import struct
import time

ALARM_NET_SIZE = 756
TRAFFIC_SIZE = 368
LIGHT_SIZE = 24
FISH_HEAD_SIZE = 80


def fill(n, seed):
    return bytearray(((31 * k + seed) & 0xFF) for k in range(n))


def picture(i, n, seed):
    pattern = bytes(((j + 13 * i + seed) & 0xFF) for j in range(256))
    return (pattern * (n // 256 + 1))[:n]


def frame(type_, record, length=None):
    true_length = 8 + len(record)
    return struct.pack(">II", true_length if length is None else length, type_) + bytes(record)


def alarm_record(spec):
    seed = int(spec.get("seed", 0))
    pictures = [int(n) for n in spec.get("pictures", [])]
    rec = fill(ALARM_NET_SIZE, seed)
    struct.pack_into(">I", rec, 0, int(spec.get("length_field", ALARM_NET_SIZE)))
    if "alarm_type" in spec:
        struct.pack_into(">I", rec, 0x04, int(spec["alarm_type"]))
    if "time" in spec:
        y, mo, d, h, mi, sec, ms = (int(v) for v in spec["time"])
        struct.pack_into(">H5B", rec, 0x10, y, mo, d, h, mi, sec)
        struct.pack_into(">H", rec, 0x1C, ms)
    rect = spec.get("rect")
    if rect is not None:
        struct.pack_into(">4H", rec, 0x48, *rect)
    struct.pack_into(">I", rec, 0x128, int(spec.get("count", len(pictures))))
    for i in range(6):
        entry = 0x12C + 76 * i
        struct.pack_into(">I", rec, entry, pictures[i] if i < len(pictures) else 0)
        if rect is not None:
            struct.pack_into(">4H", rec, entry + 0x2C, *rect)
            struct.pack_into(">4H", rec, entry + 0x34, *rect)
    return rec + b"".join(picture(i, n, seed) for i, n in enumerate(pictures))


def build(spec):
    """The bytes of one frame description; None for pause and close."""
    kind = spec.get("kind")
    if kind == "keepalive":
        return struct.pack(">I", 4)
    if kind == "raw":
        if "size" in spec:
            n = int(spec["size"])
            return (b"abcdefghijklmnopqrstuvwxyz" * (n // 26 + 1))[:n]
        if "hex" in spec:
            return bytes.fromhex(spec["hex"])
        return spec.get("text", "").encode("latin-1")
    if kind in ("pause", "close"):
        return None
    if kind == "heartbeat":
        type_, record = 0, b""
    elif kind == "alarm":
        type_, record = int(spec.get("type", 170)), alarm_record(spec)
    elif kind == "traffic":
        record = fill(TRAFFIC_SIZE, int(spec.get("seed", 0)))
        struct.pack_into(">I", record, 0, int(spec.get("length_field", TRAFFIC_SIZE)))
        type_ = int(spec.get("type", 171))
    elif kind == "light":
        type_, record = int(spec.get("type", 990)), fill(LIGHT_SIZE, int(spec.get("seed", 0)))
    elif kind == "fish":
        data = bytes.fromhex(spec.get("data_hex", ""))
        record = struct.pack(">IIII", int(spec.get("value", 0)), int(spec.get("info", 0)),
                             int(spec.get("data_len", len(data))), 0)
        record += bytes(fill(64, int(spec.get("seed", 0)))) + data
        type_ = int(spec.get("type", 2))
    elif kind == "frame":
        type_, record = int(spec["type"]), bytes.fromhex(spec.get("hex", ""))
    else:
        raise ValueError("unknown frame kind %r" % kind)
    if "truncate" in spec:
        record = record[:int(spec["truncate"])]
    return frame(type_, record, spec.get("length"))


class Channel:
    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.closing = asyncio.Event()

    async def send(self, specs, repeat=1):
        # Stamped frames are patched in place: the transport has sent or copied a frame by
        # the time write() returns.
        built = [(s, bytearray(build(s)) if s.get("stamp") else build(s)) for s in specs]
        for _ in range(repeat):
            for spec, data in built:
                if self.closing.is_set():
                    return
                kind = spec.get("kind")
                if kind == "pause":
                    await asyncio.sleep(int(spec.get("ms", 0)) / 1000.0)
                    continue
                if kind == "close":
                    self.closing.set()
                    return
                if spec.get("stamp") and kind == "alarm":
                    struct.pack_into(">Q", data, 8 + 0x80, time.clock_gettime_ns(time.CLOCK_MONOTONIC))
                self.writer.write(data)
                await self.writer.drain()

    async def hold(self):
        """Until the peer closes or the device is told to close."""
        async def until_eof():
            try:
                while await self.reader.read(65536):
                    pass
            except ConnectionError:
                pass
        eof = asyncio.ensure_future(until_eof())
        closing = asyncio.ensure_future(self.closing.wait())
        await asyncio.wait([eof, closing], return_when=asyncio.FIRST_COMPLETED)
        for t in (eof, closing):
            t.cancel()


class Registry:
    def __init__(self):
        self.live = []
        self.opened = 0
        self.changed = asyncio.Event()


def registry(state):
    if not hasattr(state, "channels"):
        state.channels = Registry()
    return state.channels


async def serve(state, route, reader, writer):
    """Answers a stream route: the head, the route's frames, then the open channel."""
    lines = ["HTTP/1.1 %d %s" % (route.status, route.reason or "OK"), "Server: devsim"]
    lines += ["%s: %s" % (n, v) for n, v in route.headers]
    writer.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
    await writer.drain()
    reg = registry(state)
    ch = Channel(reader, writer)
    reg.live.append(ch)
    reg.opened += 1
    reg.changed.set()
    try:
        await ch.send(route.push)
        await ch.hold()
    except ConnectionError:
        pass
    finally:
        reg.live.remove(ch)
        reg.changed.set()
    return False


async def command(state, cmd):
    """Runs a channel command; None when the command is not one of these."""
    name = cmd.get("cmd")
    reg = registry(state)
    if name == "push":
        if cmd.get("all"):
            targets = list(reg.live)
        else:
            targets = [reg.live[int(cmd.get("channel", -1))]] if reg.live else []
        repeat = int(cmd.get("repeat", 1))
        await asyncio.gather(*(ch.send(cmd.get("frames", []), repeat) for ch in targets),
                             return_exceptions=True)
        return {"written": len(targets)}
    if name == "channels":
        return {"live": len(reg.live), "opened": reg.opened}
    if name == "wait_channels":
        want = int(cmd.get("opened", 1))
        loop = asyncio.get_running_loop()
        deadline = loop.time() + int(cmd.get("timeout_ms", 5000)) / 1000.0
        while reg.opened < want:
            left = deadline - loop.time()
            if left <= 0:
                raise TimeoutError("only %d channels opened" % reg.opened)
            reg.changed.clear()
            try:
                await asyncio.wait_for(reg.changed.wait(), left)
            except asyncio.TimeoutError:
                pass
        return {"live": len(reg.live), "opened": reg.opened}
    if name == "drop":
        targets = list(reg.live) if cmd.get("all", True) else reg.live[-1:]
        for ch in targets:
            ch.closing.set()
        return {"dropped": len(targets)}
    return None


def register(state):
    """Installs the channel commands in the control channel."""
    for name in ("push", "channels", "wait_channels", "drop"):
        state.handlers[name] = (lambda n: lambda cmd: command(state, dict(cmd, cmd=n)))(name)
