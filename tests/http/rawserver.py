#!/usr/bin/python3
"""A scripted TCP peer for HTTP client tests: answers with exact bytes that real servers do not
send on demand (odd heads, LF-only heads, close-delimited bodies, silence, a close mid-body).

    rawserver.py --port-file FILE --script FILE [--log-dir DIR]

The script is JSON: {"connections": [[step, ...], ...]}. Connection n (counted from 0) runs
list n; connections past the end run the last list. Steps:
    {"read_head": true}            read one request (head, then a body by Content-Length) and
                                   save it as DIR/req-<n>.bin (n counts requests)
    {"head_only": true}            read one request head only (the body stays unread) and
                                   save it like read_head
    {"read_body": true}            after head_only: read the rest of that request's body (by
                                   its Content-Length, less what read and drain took) and
                                   append it to the saved request
    {"read": n}                    read and drop n bytes
    {"drain": seconds}             read and drop whatever comes for that long (or to the close)
    {"send": "text"}               send text (latin-1 bytes)
    {"send_repeat": ["x", 1000]}   send the text repeated
    {"sleep": seconds}
    {"hold": true}                 send nothing until the client closes
    {"close": true}                close now (the end of the list also closes)
Binds only 127.0.0.1, on a port chosen by the kernel, written to the port file.
"""
import argparse
import json
import os
import socket
import threading
import time


def read_head(conn, buf):
    while b"\r\n\r\n" not in buf and b"\n\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, buf
        buf += data
    idx = buf.find(b"\r\n\r\n")
    end = idx + 4 if idx >= 0 else buf.find(b"\n\n") + 2
    return buf[:end], buf[end:]


def content_length(head):
    for line in head.split(b"\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip() or 0)
    return 0


def read_request(conn, buf):
    head, buf = read_head(conn, buf)
    if head is None:
        return None, buf
    end = len(head)
    buf = head + buf
    length = content_length(head)
    while len(buf) < end + length:
        data = conn.recv(65536)
        if not data:
            break
        buf += data
    return buf[:end + length], buf[end + length:]


class Server:
    def __init__(self, script, log_dir):
        self.script = script
        self.log_dir = log_dir
        self.lock = threading.Lock()
        self.conn_count = 0
        self.req_count = 0

    def handle(self, conn):
        with self.lock:
            index = self.conn_count
            self.conn_count += 1
        lists = self.script["connections"]
        steps = lists[min(index, len(lists) - 1)]
        buf = b""
        body_left, last_req = 0, None
        try:
            for step in steps:
                if "read_head" in step or "head_only" in step:
                    if "head_only" in step:
                        req, buf = read_head(conn, buf)
                    else:
                        req, buf = read_request(conn, buf)
                    if req is None:
                        return
                    with self.lock:
                        n = self.req_count
                        self.req_count += 1
                    last_req = n
                    body_left = content_length(req) if "head_only" in step else 0
                    if self.log_dir:
                        with open(os.path.join(self.log_dir, "req-%d.bin" % n), "wb") as f:
                            f.write(req)
                elif "read_body" in step:
                    while len(buf) < body_left:
                        data = conn.recv(1 << 20)
                        if not data:
                            break
                        buf += data
                    body, buf = buf[:body_left], buf[body_left:]
                    body_left -= len(body)
                    if self.log_dir and last_req is not None:
                        with open(os.path.join(self.log_dir, "req-%d.bin" % last_req), "ab") as f:
                            f.write(body)
                elif "read" in step:
                    want = step["read"]
                    while len(buf) < want:
                        data = conn.recv(65536)
                        if not data:
                            break
                        buf += data
                    body_left -= min(want, len(buf))
                    buf = buf[want:]
                elif "drain" in step:
                    body_left -= len(buf)
                    buf = b""
                    end = time.monotonic() + step["drain"]
                    while True:
                        left = end - time.monotonic()
                        if left <= 0:
                            break
                        conn.settimeout(left)
                        try:
                            data = conn.recv(1 << 20)
                            if not data:
                                break
                            body_left -= len(data)
                        except socket.timeout:
                            break
                    conn.settimeout(None)
                elif "send" in step:
                    conn.sendall(step["send"].encode("latin-1"))
                elif "send_repeat" in step:
                    text, count = step["send_repeat"]
                    conn.sendall(text.encode("latin-1") * count)
                elif "sleep" in step:
                    time.sleep(step["sleep"])
                elif "hold" in step:
                    while conn.recv(65536):
                        pass
                elif "close" in step:
                    break
        except OSError:
            pass
        finally:
            conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--log-dir", default="")
    args = ap.parse_args()
    with open(args.script) as f:
        script = json.load(f)
    server = Server(script, args.log_dir)
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(64)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(ls.getsockname()[1]))
    os.rename(tmp, args.port_file)
    while True:
        conn, _ = ls.accept()
        threading.Thread(target=server.handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
