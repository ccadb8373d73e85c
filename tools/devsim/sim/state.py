"""State shared by every service of one simulator run: the answer routes of the
XML service and the log of the requests it received."""

import asyncio
import base64
import copy


class Route:
    """One scripted answer. Fields (all optional, JSON names):

    method        request method to match, "*" (default) for any
    path          request path to match without the query, "*" (default) for any
    prefix        true: path matches as a prefix
    times         answer this many requests, then the route is dropped (0: unlimited)
    status        HTTP status (200)
    reason        reason phrase (derived from the status)
    headers       list of [name, value] pairs added to the head
    body          answer body (text; sent as UTF-8)
    body_size     instead of body: that many bytes of a repeating pattern
    length        "auto" (Content-Length of the body), "none" (no length, the
                  connection closes after the body), "chunked", or an integer
                  written as Content-Length whatever the body is
    chunk_size    piece size of a chunked body (default 4096)
    lf_only       true: the head's lines end with LF alone
    delay_ms      wait before the head is sent
    body_delay_ms wait between head and body
    close_after   send the head and that many body bytes, then close
    stall_after   send the head and that many body bytes, then stay silent
    silent        true: read the request and never answer
    raw           the whole answer as given (latin-1 text), then close
    close         true: close the connection after the answer
    early         true: answer right after the request head, before its body is read,
                  then close (a device refusing an upload at once)
    read_rate     bytes per second at which the request body is read (0: no limit)
    stream        true: a long-lived channel (sim/alarm.py): a head without a length,
                  then the frames of "push" and whatever the tests push later
    push          frames sent right after the head of a stream route
    """

    DEFAULTS = {
        "method": "*", "path": "*", "prefix": False, "times": 0, "status": 200,
        "reason": None, "headers": [], "body": "", "body_size": None, "length": "auto",
        "chunk_size": 4096, "lf_only": False, "delay_ms": 0, "body_delay_ms": 0,
        "close_after": None, "stall_after": None, "silent": False, "raw": None,
        "close": False, "early": False, "read_rate": 0, "stream": False, "push": [],
    }

    def __init__(self, spec):
        unknown = set(spec) - set(self.DEFAULTS)
        if unknown:
            raise ValueError("unknown route fields: " + ", ".join(sorted(unknown)))
        self.__dict__.update(copy.deepcopy(self.DEFAULTS))
        self.__dict__.update(copy.deepcopy(spec))
        self.used = 0

    def matches(self, method, path):
        if self.method != "*" and self.method.upper() != method.upper():
            return False
        if self.path == "*":
            return True
        return path.startswith(self.path) if self.prefix else path == self.path

    def body_bytes(self):
        if self.body_size is not None:
            pattern = b"0123456789abcdefghijklmnopqrstuvwxyz"
            n = int(self.body_size)
            return (pattern * (n // len(pattern) + 1))[:n]
        return self.body.encode("utf-8")


class State:
    def __init__(self):
        self.routes = []
        self.requests = []          # dicts: method, target, headers, body (bytes), raw (bytes)
        self.connections = 0
        self.changed = asyncio.Event()
        # Protocol modules: control commands by name, and services that take over a
        # connection whose request they want (objects with wants(target) and serve(...)).
        self.handlers = {}
        self.takeovers = []

    def set_routes(self, specs):
        self.routes = [Route(s) for s in specs]

    def add_route(self, spec, first=False):
        r = Route(spec)
        if first:
            self.routes.insert(0, r)
        else:
            self.routes.append(r)

    def pick(self, method, path):
        for r in self.routes:
            if r.matches(method, path):
                r.used += 1
                if r.times and r.used >= r.times:
                    self.routes.remove(r)
                return r
        return None

    def record(self, entry):
        self.requests.append(entry)
        self.changed.set()

    @staticmethod
    def describe(entry):
        return {
            "method": entry["method"],
            "target": entry["target"],
            "headers": entry["headers"],
            "body_b64": base64.b64encode(entry["body"]).decode("ascii"),
        }
