"""A scripted HTTP server on 127.0.0.1 for tests of the network code.

Every request is recorded (method, path, query, headers in arrival order,
body, arrival time). Answers are scripted per route: a route is a method and
a path (a path ending in "*" matches by prefix; exact routes win), and holds a
list of replies given in turn, the last one repeating, or a function of the
request. A reply can also stall (never answer), answer late, drip its body
byte by byte, drop the connection or send a body that never ends, to test
deadlines, transport errors and limits;
`hold` makes every answer late, as a service that keeps requests open does.

In-process:

    with FakeServer() as server:
        server.route("POST", "/api/v1/auth/tokens/validate", Reply(200, {"data": {...}}))
        ... point the program at server.url ...
        request, = server.requests_to("POST", "/api/v1/auth/tokens/validate")

Stand-alone (prints "listening on http://127.0.0.1:PORT" once it is ready):

    python3 fake_server.py --port 0 --script script.json --record requests.jsonl

where script.json is {"routes": [{"method": "GET", "path": "/x",
"replies": [{"status": 200, "json": {...}}]}], "default": {...}} and every
request is appended to requests.jsonl as one JSON object per line.
"""

import argparse
import base64
import dataclasses
import json
import signal
import ssl
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


@dataclass
class RecordedRequest:
    method: str
    path: str  # without the query
    target: str  # as on the request line
    query: dict  # name -> list of values, blank values kept
    headers: list  # [(name, value)] in arrival order
    body: bytes
    time: float  # time.time() at arrival

    def header(self, name):
        """The first header of that name, any case; None when absent."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_names(self):
        return [key for key, _ in self.headers]

    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body)

    def form(self):
        return urllib.parse.parse_qs(self.body.decode("ascii"), keep_blank_values=True)

    def to_dict(self):
        return {
            "method": self.method, "path": self.path, "target": self.target, "query": self.query,
            "headers": [list(pair) for pair in self.headers], "time": self.time,
            "body": self.body.decode("utf-8", errors="replace"),
            "body_base64": base64.b64encode(self.body).decode("ascii"),
        }


@dataclass
class Reply:
    status: int = 200
    body: object = None  # bytes, str, or a dict/list sent as JSON
    headers: list = field(default_factory=list)  # [(name, value)] or a dict
    reason: str = None  # the reason phrase; the standard one when None
    delay: float = 0.0  # seconds to wait before answering
    stall: bool = False  # read the request, then never answer
    drip: float = 0.0  # send the body one byte at a time, pausing this long
    drop: bool = False  # close the connection without answering
    # A body without a length, sent piece by piece until the client goes or
    # the server stops: a function giving the next piece each time it is
    # called (an endless download).
    stream: object = None

    @classmethod
    def from_dict(cls, data):
        """The stand-alone script's form: "json" for a JSON body, "body" for text."""
        body = data["json"] if "json" in data else data.get("body")
        headers = data.get("headers", [])
        return cls(status=data.get("status", 200), body=body, headers=headers, reason=data.get("reason"),
                   delay=data.get("delay", 0.0), stall=data.get("stall", False), drip=data.get("drip", 0.0),
                   drop=data.get("drop", False))

    def encoded(self):
        """(body bytes, headers) with a JSON content type for JSON bodies."""
        headers = list(self.headers.items()) if isinstance(self.headers, dict) else list(self.headers)
        body = self.body
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode("utf-8")
            if not any(name.lower() == "content-type" for name, _ in headers):
                headers.append(("Content-Type", "application/json"))
        elif isinstance(body, str):
            body = body.encode("utf-8")
        elif body is None:
            body = b""
        return body, headers


NOT_SCRIPTED = 404


class _QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up (deadline tests do) are expected; others are not.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


class _Route:
    def __init__(self, replies):
        self.replies = list(replies)
        self.next = 0

    def take(self):
        reply = self.replies[min(self.next, len(self.replies) - 1)]
        self.next += 1
        return reply


class FakeServer:
    def __init__(self, port=0, record_file=None, tls=None):
        """`tls` is (certificate file, key file) to serve https instead."""
        self._lock = threading.Lock()
        self._routes = {}
        self._requests = []
        self._arrived = threading.Condition(self._lock)
        self._stopping = threading.Event()
        self._record_file = record_file
        self.open_streams = 0  # endless answers being sent now
        self.default = None  # the reply for requests no route matches
        self.hold = 0.0  # seconds every answer waits at least, whatever its route
        self._server = _QuietServer(("127.0.0.1", port), self._handler_class())
        self.scheme = "http"
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
            self.scheme = "https"
        self._thread = None

    # ------------------------------------------------------------ lifecycle

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self.port)

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()  # lets stalled and dripping answers end
        self._server.shutdown()
        self._server.server_close()
        if self._thread:
            self._thread.join(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ------------------------------------------------------------- scripting

    def route(self, method, path, *replies):
        """Scripts the answers for `method` (or "*") and `path`; replies are
        Reply objects or functions of the RecordedRequest returning one."""
        if not replies:
            raise ValueError("a route needs at least one reply")
        with self._lock:
            self._routes[(method.upper(), path)] = _Route(replies)

    def load_script(self, script):
        for entry in script.get("routes", []):
            replies = [Reply.from_dict(r) for r in entry.get("replies", [entry.get("reply", {})])]
            self.route(entry.get("method", "*"), entry["path"], *replies)
        if "default" in script:
            self.default = Reply.from_dict(script["default"])

    # ------------------------------------------------------------- recording

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def requests_to(self, method, path):
        return [r for r in self.requests if r.method == method.upper() and r.path == path]

    def wait_for_requests(self, count, timeout=30.0, method=None, path=None):
        """Waits until `count` matching requests have arrived; returns them."""
        def matching():
            return [r for r in self._requests
                    if (method is None or r.method == method.upper()) and (path is None or r.path == path)]
        deadline = time.monotonic() + timeout
        with self._arrived:
            while len(matching()) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._arrived.wait(left)
            return matching()

    def clear(self):
        with self._lock:
            self._requests.clear()

    # -------------------------------------------------------------- handling

    def _find_route(self, method, path):
        candidates = [(method, path), ("*", path)]
        for key in candidates:
            if key in self._routes:
                return self._routes[key]
        best = None
        for (route_method, route_path), route in self._routes.items():
            if route_method in (method, "*") and route_path.endswith("*") and path.startswith(route_path[:-1]):
                if best is None or len(route_path) > len(best[0]):
                    best = (route_path, route)
        return best[1] if best else None

    def _record(self, request):
        with self._arrived:
            self._requests.append(request)
            self._arrived.notify_all()
            route = self._find_route(request.method, request.path)
            reply = route.take() if route else None
        if callable(reply):  # outside the lock: it may look at the requests
            reply = reply(request)
        if self._record_file:
            with self._lock, open(self._record_file, "a", encoding="utf-8") as out:
                out.write(json.dumps(request.to_dict()) + "\n")
        if reply is None:
            reply = self.default or Reply(NOT_SCRIPTED, {"error": "NOT_FOUND", "message": "No scripted answer for "
                                                         + request.method + " " + request.path})
        if self.hold > reply.delay:
            reply = dataclasses.replace(reply, delay=self.hold)
        return reply

    def _handler_class(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _read_body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    body = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                        if size == 0:
                            self.rfile.readline()
                            return body
                        body += self.rfile.read(size)
                        self.rfile.readline()
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length) if length else b""

            def _handle(self):
                parsed = urllib.parse.urlsplit(self.path)
                request = RecordedRequest(
                    method=self.command, path=parsed.path, target=self.path,
                    query=urllib.parse.parse_qs(parsed.query, keep_blank_values=True),
                    headers=list(self.headers.items()), body=self._read_body(), time=time.time())
                reply = server._record(request)
                self._answer(reply)

            def _answer(self, reply):
                if reply.delay and server._stopping.wait(reply.delay):
                    self.close_connection = True
                    return
                if reply.stall:
                    server._stopping.wait()
                    self.close_connection = True
                    return
                if reply.drop:
                    self.close_connection = True
                    return
                if reply.stream is not None:
                    self._stream(reply)
                    return
                body, headers = reply.encoded()
                self.send_response(reply.status, reply.reason)
                for name, value in headers:
                    self.send_header(name, value)
                if not any(name.lower() == "content-length" for name, _ in headers):
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command == "HEAD":
                    return
                try:
                    if reply.drip:
                        for i in range(len(body)):
                            if server._stopping.wait(reply.drip):
                                self.close_connection = True
                                return
                            self.wfile.write(body[i:i + 1])
                            self.wfile.flush()
                    else:
                        self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True  # the client gave up, as deadline tests make it

            def _stream(self, reply):
                headers = list(reply.headers.items()) if isinstance(reply.headers, dict) else list(reply.headers)
                self.send_response(reply.status, reply.reason)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                with server._lock:
                    server.open_streams += 1
                try:
                    while not server._stopping.is_set():
                        self.wfile.write(reply.stream())
                        self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
                    pass  # the client stopped reading, as it should
                finally:
                    with server._lock:
                        server.open_streams -= 1

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _handle

        return Handler


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--script", help="JSON file with the routes and their replies")
    parser.add_argument("--record", help="append every request to this file as a JSON line")
    args = parser.parse_args(argv)

    server = FakeServer(port=args.port, record_file=args.record)
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            server.load_script(json.load(f))
    stopped = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopped.set())
    signal.signal(signal.SIGINT, lambda *_: stopped.set())
    server.start()
    print("listening on " + server.url, flush=True)
    while not stopped.wait(0.5):
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
