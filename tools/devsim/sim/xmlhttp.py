"""The device's XML-over-HTTP service: reads requests (keep-alive), records them and
answers each with the first matching route of the shared state. An unmatched request
gets 404 with a small XML status document."""

import asyncio
import http.client

from sim import alarm

MAX_HEAD = 65536
MAX_BODY = 16 * 1024 * 1024

NOT_FOUND = ('<?xml version="1.0" encoding="UTF-8"?>\n'
             '<ResponseStatus><statusCode>4</statusCode>'
             '<subStatusCode>notSupport</subStatusCode></ResponseStatus>\n')


async def _read_head(reader):
    """The request head up to its empty line (CR LF or LF line ends); None at EOF."""
    data = b""
    while True:
        line = await reader.readline()
        if not line:
            return None
        data += line
        if len(data) > MAX_HEAD:
            raise ValueError("request head too long")
        if line in (b"\r\n", b"\n"):
            if data.strip():
                return data
            data = b""  # stray blank lines between requests


def _parse_head(head):
    lines = head.decode("latin-1").replace("\r\n", "\n").split("\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        raise ValueError("bad request line")
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        name, sep, value = line.partition(":")
        if sep:
            headers.append([name, value.strip()])
    return parts[0], parts[1], headers


def _header(headers, name):
    for n, v in headers:
        if n.lower() == name.lower():
            return v
    return None


async def _read_body(reader, n, rate):
    """Exactly n body bytes, at most `rate` bytes a second when rate is set."""
    if not rate:
        return await reader.readexactly(n)
    body = b""
    step = max(1, int(rate) // 10)
    while len(body) < n:
        body += await reader.readexactly(min(step, n - len(body)))
        await asyncio.sleep(0.1)
    return body


async def _hold_until_peer_closes(reader):
    try:
        while await reader.read(65536):
            pass
    except ConnectionError:
        pass


class XmlHttpService:
    def __init__(self, state):
        self.state = state

    async def handle(self, reader, writer):
        self.state.connections += 1
        try:
            while True:
                head = await _read_head(reader)
                if head is None:
                    break
                method, target, headers = _parse_head(head)
                length = _header(headers, "Content-Length")
                n = 0
                if length is not None:
                    n = int(length)
                    if n < 0 or n > MAX_BODY:
                        raise ValueError("bad request length")
                taker = next((t for t in self.state.takeovers if t.wants(target)), None)
                if taker is not None:
                    body = None
                    # A service that reads the body itself (it may answer before the body)
                    # records the request itself.
                    if not getattr(taker, "reads_body", False):
                        body = await reader.readexactly(n)
                        self.state.record({"method": method, "target": target, "headers": headers,
                                           "body": body, "raw": head + body})
                    if await taker.serve(method, target, headers, body, reader, writer):
                        continue
                    break
                path = target.split("?", 1)[0].split("#", 1)[0]
                route = self.state.pick(method, path)
                if route is not None and route.early:
                    self.state.record({"method": method, "target": target, "headers": headers,
                                       "body": b"", "raw": head})
                    await self.answer(route, method, reader, writer)
                    break
                rate = route.read_rate if route is not None else 0
                body = await _read_body(reader, n, rate)
                self.state.record({"method": method, "target": target, "headers": headers,
                                   "body": body, "raw": head + body})
                keep = await self.answer(route, method, reader, writer)
                if not keep:
                    break
        except (ConnectionError, asyncio.IncompleteReadError, ValueError):
            pass
        finally:
            try:
                writer.close()
                await writer.wait_closed()
            except (ConnectionError, OSError):
                pass

    async def answer(self, route, method, reader, writer):
        """Sends one answer; False when the connection must close afterwards."""
        if route is None:
            body = NOT_FOUND.encode()
            writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Type: application/xml\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            await writer.drain()
            return True
        if route.delay_ms:
            await asyncio.sleep(route.delay_ms / 1000.0)
        if route.silent:
            await _hold_until_peer_closes(reader)
            return False
        if route.stream:
            return await alarm.serve(self.state, route, reader, writer)
        if route.raw is not None:
            writer.write(route.raw.encode("latin-1"))
            await writer.drain()
            return False

        body = route.body_bytes()
        eol = "\n" if route.lf_only else "\r\n"
        reason = route.reason if route.reason is not None else http.client.responses.get(
            route.status, "Status")
        lines = ["HTTP/1.1 %d %s" % (route.status, reason), "Server: devsim"]
        lines += ["%s: %s" % (n, v) for n, v in route.headers]
        close = route.close
        if route.length == "chunked":
            lines.append("Transfer-Encoding: chunked")
            wire = b""
            size = max(1, int(route.chunk_size))
            for i in range(0, len(body), size):
                piece = body[i:i + size]
                wire += b"%x\r\n%s\r\n" % (len(piece), piece)
            wire += b"0\r\n\r\n"
        elif route.length == "none":
            close = True
            wire = body
        elif route.length == "auto":
            lines.append("Content-Length: %d" % len(body))
            wire = body
        else:
            lines.append("Content-Length: %d" % int(route.length))
            wire = body
        if close:
            lines.append("Connection: close")
        if method.upper() == "HEAD" or route.status in (204, 304):
            wire = b""
        writer.write((eol.join(lines) + eol + eol).encode("latin-1"))
        await writer.drain()
        if route.body_delay_ms:
            await asyncio.sleep(route.body_delay_ms / 1000.0)
        if route.close_after is not None:
            writer.write(wire[:int(route.close_after)])
            await writer.drain()
            return False
        if route.stall_after is not None:
            writer.write(wire[:int(route.stall_after)])
            await writer.drain()
            await _hold_until_peer_closes(reader)
            return False
        writer.write(wire)
        await writer.drain()
        return not close
