#!/usr/bin/python3
"""RTSP proxy for tests (Python standard library only), on 127.0.0.1 at a port the kernel
chooses: forwards every connection to an RTSP server on 127.0.0.1 and takes the
sprop-parameter-sets (and sprop-vps/sps/pps) out of the SDP of its answers, Content-Length
fixed, so that a client learns the parameter sets only from the stream itself. Interleaved
data ('$' frames) passes unchanged in both directions; UDP goes from the server to the client
directly, as the SETUP answers say.

As a program: rtsp_sdp_proxy.py UPSTREAM_PORT prints "PORT <n>" and serves until killed.
"""
import re
import socket
import sys
import threading

SPROP = re.compile(rb"sprop-(?:parameter-sets|vps|sps|pps)=[^;\r\n]*;?")
MAX_HEAD = 64 * 1024
MAX_BODY = 1024 * 1024


def strip_sdp(body):
    out = SPROP.sub(b"", body)
    # An fmtp line whose last parameter went keeps no dangling separator.
    out = re.sub(rb";[ \t]*(\r?\n)", rb"\1", out)
    return re.sub(rb"a=fmtp:\d+[ \t]*\r?\n", b"", out)


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def take(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def head(self):
        while True:
            at = self.buf.find(b"\r\n\r\n")
            if at >= 0:
                return self.take(at + 4)
            if len(self.buf) > MAX_HEAD:
                raise ValueError("head too long")
            self.fill()


def rewrite(head, body):
    lines = head[:-4].split(b"\r\n")
    sdp = any(l.lower().startswith(b"content-type:") and b"application/sdp" in l.lower() for l in lines)
    if not sdp:
        return head + body
    body = strip_sdp(body)
    lines = [l for l in lines if not l.lower().startswith(b"content-length:")]
    lines.append(b"Content-Length: %d" % len(body))
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def shut_both(*socks):
    """Ends both directions of a proxied connection: each pump wakes the other."""
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def pump_answers(up, down):
    """Server to client: messages rewritten, interleaved frames as they are."""
    r = Reader(up)
    try:
        while True:
            r.take(0)
            while not r.buf:
                r.fill()
            if r.buf[:1] == b"$":
                frame = r.take(4)
                down.sendall(frame + r.take(int.from_bytes(frame[2:4], "big")))
                continue
            head = r.head()
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1].strip() or b"0")
            if length < 0 or length > MAX_BODY:
                raise ValueError("body length")
            down.sendall(rewrite(head, r.take(length)))
    except (EOFError, OSError, ValueError):
        pass
    finally:
        shut_both(up, down)


def pump_requests(down, up):
    try:
        while True:
            data = down.recv(65536)
            if not data:
                break
            up.sendall(data)
    except OSError:
        pass
    finally:
        shut_both(up, down)


def connection(down, upstream_port):
    try:
        up = socket.create_connection(("127.0.0.1", upstream_port))
    except OSError:
        down.close()
        return
    t = threading.Thread(target=pump_requests, args=(down, up), daemon=True)
    t.start()
    pump_answers(up, down)
    t.join()
    up.close()
    down.close()


def serve(upstream_port):
    """Starts the proxy on its own threads; returns its port."""
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(64)

    def accept():
        while True:
            try:
                down, _ = lsock.accept()
            except OSError:
                return
            threading.Thread(target=connection, args=(down, upstream_port), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return lsock.getsockname()[1]


if __name__ == "__main__":
    print("PORT %d" % serve(int(sys.argv[1])), flush=True)
    threading.Event().wait()
