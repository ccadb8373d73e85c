"""File transfers of the device: downloads (with or without a length, chunked, slow, cut
short), uploads (an early refusal before the body, the answer after it, a connection cut in
the middle) and the status URL of an asynchronous upload.

Transfers are set per path, before the XML routes are looked at:
  {"cmd": "transfer", "path": "/dl", "spec": {...}}   set (a null spec removes it)
  {"cmd": "transfer_uploads"}                          received uploads: method, target,
                                                       headers, size, body_b64
  {"cmd": "transfer_clear"}                            forget every transfer and upload
A scenario file may hold {"transfers": {"/path": spec, ...}} as well.

Spec fields by "kind":
  "download" (any method): status (200), headers ([[name, value]]), body_b64, body_file (a
      file's bytes) or size (bytes of a repeating pattern), length ("auto", "lower" for a lower-case header name, "none":
      no length and close after the body, "chunked", or a text written as the length),
      rate (bytes per second, 0 unlimited), cut_after (send that many body bytes, then
      close), stall_after (that many, then stay silent)
  "upload" (PUT, POST): early_status and early_body (answer right after the head, before
      the body, then close), cut_after (read that many body bytes, then close), status (200)
      and body (the answer after the whole body), silent (read the body, never answer),
      body_delay_ms (wait before the answer)
  "status" (any method): answers, a list of [status, body]; each request takes the next,
      the last one repeats
"""

import asyncio
import base64
import http.client

PATTERN = b"0123456789abcdefghijklmnopqrstuvwxyz"


def _reason(status):
    return http.client.responses.get(status, "Status")


def _header(headers, name):
    for n, v in headers:
        if n.lower() == name.lower():
            return v
    return None


def _answer(status, body, extra=(), close=False):
    body = body.encode("utf-8") if isinstance(body, str) else body
    lines = ["HTTP/1.1 %d %s" % (status, _reason(status)), "Server: devsim",
             "Content-Type: application/xml", "Content-Length: %d" % len(body)]
    lines += ["%s: %s" % (n, v) for n, v in extra]
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def _raw_head(method, target, headers):
    """The request head as it came (line ends normalised), for the request log."""
    lines = ["%s %s HTTP/1.1" % (method, target)] + ["%s: %s" % (n, v) for n, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


async def _drain_until_closed(reader):
    try:
        while await reader.read(65536):
            pass
    except ConnectionError:
        pass


class TransferService:
    def __init__(self, state):
        self.state = state
        self.specs = {}
        self.uploads = []
        self.status_used = {}
        state.takeovers.append(self)
        state.handlers["transfer"] = self.cmd_set
        state.handlers["transfer_uploads"] = self.cmd_uploads
        state.handlers["transfer_clear"] = self.cmd_clear

    # The HTTP service hands over a transfer request right after its head: an upload may be
    # refused before its body.
    reads_body = True

    def wants(self, target):
        return target.split("?", 1)[0] in self.specs

    def load(self, scenario):
        for path, spec in scenario.get("transfers", {}).items():
            self.specs[path] = spec

    async def cmd_set(self, cmd):
        if cmd.get("spec") is None:
            self.specs.pop(cmd["path"], None)
        else:
            self.specs[cmd["path"]] = cmd["spec"]
        self.status_used.pop(cmd["path"], None)
        return {}

    async def cmd_uploads(self, cmd):
        return self.uploads

    async def cmd_clear(self, cmd):
        self.specs.clear()
        self.uploads.clear()
        self.status_used.clear()
        return {}

    async def serve(self, method, target, headers, body, reader, writer):
        """Answers a request on a transfer path after its head (its body still unread): True
        keeps the connection, False closes it."""
        path = target.split("?", 1)[0]
        spec = self.specs[path]
        head = _raw_head(method, target, headers)
        kind = spec.get("kind", "download")
        if kind == "upload":
            return await self.upload(spec, method, target, headers, head, reader, writer)
        body = await self.read_body(headers, reader)
        self.state.record({"method": method, "target": target, "headers": headers,
                           "body": body, "raw": head + body})
        if kind == "status":
            return await self.status(spec, path, writer)
        return await self.download(spec, method, writer)

    @staticmethod
    async def read_body(headers, reader):
        length = _header(headers, "Content-Length")
        if length is None:
            return b""
        return await reader.readexactly(int(length))

    async def status(self, spec, path, writer):
        answers = spec.get("answers") or [[200, ""]]
        i = self.status_used.get(path, 0)
        self.status_used[path] = i + 1
        status, body = answers[min(i, len(answers) - 1)]
        writer.write(_answer(int(status), body))
        await writer.drain()
        return True

    async def upload(self, spec, method, target, headers, head, reader, writer):
        entry = {"method": method, "target": target, "headers": headers, "size": 0, "body_b64": ""}
        self.uploads.append(entry)
        self.state.record({"method": method, "target": target, "headers": headers,
                           "body": b"", "raw": head})
        if spec.get("early_status"):
            writer.write(_answer(int(spec["early_status"]), spec.get("early_body", ""), close=True))
            await writer.drain()
            await asyncio.sleep(0.2)
            return False
        length = int(_header(headers, "Content-Length") or 0)
        cut = spec.get("cut_after")
        want = length if cut is None else min(length, int(cut))
        body = b""
        while len(body) < want:
            piece = await reader.read(min(65536, want - len(body)))
            if not piece:
                break
            body += piece
        entry["size"] = len(body)
        entry["body_b64"] = base64.b64encode(body).decode("ascii")
        if cut is not None:
            return False
        if spec.get("silent"):
            await _drain_until_closed(reader)
            entry["closed"] = True
            return False
        if spec.get("body_delay_ms"):
            await asyncio.sleep(spec["body_delay_ms"] / 1000.0)
        writer.write(_answer(int(spec.get("status", 200)), spec.get("body", "")))
        await writer.drain()
        return True

    async def download(self, spec, method, writer):
        if "body_b64" in spec:
            body = base64.b64decode(spec["body_b64"])
        elif "body_file" in spec:
            with open(spec["body_file"], "rb") as f:
                body = f.read()
        else:
            n = int(spec.get("size", 0))
            body = (PATTERN * (n // len(PATTERN) + 1))[:n]
        status = int(spec.get("status", 200))
        lines = ["HTTP/1.1 %d %s" % (status, _reason(status)), "Server: devsim"]
        lines += ["%s: %s" % (n, v) for n, v in spec.get("headers", [])]
        mode = spec.get("length", "auto")
        close = False
        chunked = mode == "chunked"
        if mode == "auto":
            lines.append("Content-Length: %d" % len(body))
        elif mode == "lower":
            lines.append("content-length: %d" % len(body))
        elif mode == "none":
            close = True
        elif chunked:
            lines.append("Transfer-Encoding: chunked")
        else:
            lines.append("Content-Length: %s" % mode)
        if close:
            lines.append("Connection: close")
        writer.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        await writer.drain()
        if method.upper() == "HEAD":
            return True
        limit = len(body)
        if spec.get("cut_after") is not None:
            limit = min(limit, int(spec["cut_after"]))
        if spec.get("stall_after") is not None:
            limit = min(limit, int(spec["stall_after"]))
        rate = int(spec.get("rate", 0))
        step = max(1, rate // 20) if rate else 65536
        for i in range(0, limit, step):
            piece = body[i:min(i + step, limit)]
            writer.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
            await writer.drain()
            if rate:
                await asyncio.sleep(0.05)
        if spec.get("cut_after") is not None:
            return False
        if spec.get("stall_after") is not None:
            await asyncio.sleep(3600)
            return False
        if chunked:
            writer.write(b"0\r\n\r\n")
            await writer.drain()
        return not close
