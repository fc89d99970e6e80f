"""A fake of the Firestore v1 REST API (projects.databases.documents), on
127.0.0.1, for the tests of the cloud client.

It behaves like the real service where the program depends on it:
- documents hold typed "fields"; the server sets "createTime" and
  "updateTime" (camelCase, RFC 3339 UTC with 9, 6, 3 or 0 fraction digits);
- a list answers at most `pageSize` documents (20 when not given, never more
  than 300) in name order, plus "nextPageToken" while more remain; an empty
  collection answers {};
- PATCH without an update mask creates or wholly replaces a document;
  DELETE answers 200 {} whether or not the document existed;
- empty values come back as the service writes them: an empty map as
  {"mapValue": {}}, an empty array as {"arrayValue": {}}, and a document
  without fields has no "fields" key;
- path segments are percent-decoded, except that "%2F" stays literal;
- document ids ".", "..", "__...__" and ids over 1,500 bytes are refused
  with 400 INVALID_ARGUMENT;
- a request without Authorization is answered 403 PERMISSION_DENIED, an
  unknown bearer token 401 UNAUTHENTICATED; errors have the body
  {"error": {"code", "message", "status"}}.

State is per instance (one per test); every request is recorded by the
underlying FakeServer. Documents can be seeded with any raw JSON (integer
doubles, "NaN", values no reader accepts), errors or malformed answers
can be scripted for the next requests, all of them or those of one method
and path, and the writes of trigger documents can be held back.
"""

import base64
import json
import re
import threading
import urllib.parse

from fake_server import FakeServer, Reply

PROJECT = "nolmark-works"
ROOT = "/v1/projects/%s/databases/(default)/documents" % PROJECT
NAME_ROOT = "projects/%s/databases/(default)/documents" % PROJECT
DEFAULT_PAGE_SIZE = 20
WRITE_HOLD_LIMIT = 10
MAX_PAGE_SIZE = 300
VALUE_KEYS = {"nullValue", "booleanValue", "integerValue", "doubleValue", "timestampValue", "stringValue",
              "bytesValue", "referenceValue", "geoPointValue", "arrayValue", "mapValue"}
STATUS_NAMES = {400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED", 403: "PERMISSION_DENIED", 404: "NOT_FOUND",
                409: "ALREADY_EXISTS", 429: "RESOURCE_EXHAUSTED", 500: "INTERNAL", 503: "UNAVAILABLE"}


def error_reply(code, message, status=None):
    return Reply(code, {"error": {"code": code, "message": message, "status": status or STATUS_NAMES.get(code, "UNKNOWN")}})


def decode_segment(segment):
    """Percent-decoding as the service does it: %2F stays literal."""
    protected = re.sub(r"%2[fF]", "\x00", segment)
    return urllib.parse.unquote(protected, errors="strict").replace("\x00", "%2F")


def refused_id(doc_id):
    if doc_id in (".", ".."):
        return "Document id cannot be '.' or '..'"
    if re.fullmatch(r"__.*__", doc_id, flags=re.DOTALL):
        return "Document id matches the reserved pattern __.*__"
    if len(doc_id.encode("utf-8")) > 1500:
        return "Document id is longer than 1500 bytes"
    if doc_id == "":
        return "Document id is empty"
    return None


def service_form(value):
    """An empty map or array as the service sends it back."""
    if not isinstance(value, dict) or len(value) != 1:
        return value
    (key, inner), = value.items()
    if key == "mapValue" and isinstance(inner, dict):
        fields = inner.get("fields") or {}
        return {"mapValue": {"fields": {k: service_form(v) for k, v in fields.items()}}} if fields else {"mapValue": {}}
    if key == "arrayValue" and isinstance(inner, dict):
        values = inner.get("values") or []
        return {"arrayValue": {"values": [service_form(v) for v in values]}} if values else {"arrayValue": {}}
    return value


def valid_value(value):
    return isinstance(value, dict) and len(value) == 1 and next(iter(value)) in VALUE_KEYS


class FakeFirestore:
    def __init__(self, tokens=("test-id-token",)):
        self.server = FakeServer()
        self.tokens = set(tokens)
        self.documents = {}  # "users/u/apps/brevora/mappings/id" -> {"fields", "createTime", "updateTime"}
        self._lock = threading.Lock()
        self._clock = 1_767_225_600  # 2026-01-01T00:00:00Z, moves on a little with every write
        self._digits = [9, 6, 3, 0]
        self._writes = 0
        self._scripted = []  # [(method or None, Reply)] answered before any other handling
        # A store that has gone quiet: every request is read and never answered.
        self.silent = False
        # The service may answer fewer documents than asked for; a test can
        # lower this to make it do so.
        self.page_limit = MAX_PAGE_SIZE
        # Writes of trigger documents wait while this is clear (each at most
        # `WRITE_HOLD_LIMIT` seconds, well inside the client's deadline), so
        # a test can keep a sync run in the middle of its push.
        self._writes_open = threading.Event()
        self._writes_open.set()
        self.server.route("*", ROOT + "/*", self._handle)

    # ------------------------------------------------------------ lifecycle

    def __enter__(self):
        self.server.start()
        return self

    def __exit__(self, *exc):
        self.server.stop()

    @property
    def base(self):
        return self.server.url

    @property
    def requests(self):
        return self.server.requests

    # ------------------------------------------------------------ state

    def put(self, path, fields=None, update_time=None):
        """Seeds a document; `fields` is the raw wire form (anything goes)."""
        with self._lock:
            stamp = update_time or self._next_time()
            self.documents[path] = {"fields": fields or {}, "createTime": stamp, "updateTime": stamp}

    def remove(self, path):
        """Deletes a document, as another client would."""
        with self._lock:
            self.documents.pop(path, None)

    def fields(self, path):
        with self._lock:
            doc = self.documents.get(path)
            return None if doc is None else doc["fields"]

    def ids(self, collection):
        prefix = collection.rstrip("/") + "/"
        with self._lock:
            return sorted(p[len(prefix):] for p in self.documents if p.startswith(prefix) and "/" not in p[len(prefix):])

    def fail_next(self, status, count=1, method=None, body=None, path=None):
        """The next `count` requests (of `method`, and of a document path
        ending in `path`, when given) get this error; with `body` they get
        that body instead, so a 200 with a malformed answer can be scripted."""
        reply = Reply(status, body) if body is not None else error_reply(status, "Scripted failure")
        with self._lock:
            self._scripted.extend([(method, path, reply)] * count)

    def hold_trigger_writes(self):
        """From now on each write of a trigger document waits (up to
        WRITE_HOLD_LIMIT s) until `release_trigger_writes`."""
        self._writes_open.clear()

    def release_trigger_writes(self):
        self._writes_open.set()

    def answer_next(self, body, count=1, method="GET", path=None):
        """The next `count` matching requests are answered 200 with `body`."""
        self.fail_next(200, count=count, method=method, body=body, path=path)

    # ------------------------------------------------------------ handling

    def _next_time(self):
        self._writes += 1
        self._clock += 1
        digits = self._digits[self._writes % len(self._digits)]
        fraction = "" if digits == 0 else "." + ("%09d" % (123456789 * self._writes % 10**9))[:digits]
        from datetime import datetime, timezone
        return datetime.fromtimestamp(self._clock, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S") + fraction + "Z"

    def _render(self, path, doc):
        rendered = {"name": NAME_ROOT + "/" + path}
        if doc["fields"]:
            rendered["fields"] = {k: service_form(v) for k, v in doc["fields"].items()}
        rendered["createTime"] = doc["createTime"]
        rendered["updateTime"] = doc["updateTime"]
        return rendered

    def _handle(self, request):
        if self.silent:
            return Reply(stall=True)
        with self._lock:
            for i, (method, path, reply) in enumerate(self._scripted):
                if (method is None or method == request.method) and (
                        path is None or urllib.parse.unquote(request.path).endswith(path)):
                    del self._scripted[i]
                    return reply
        auth = request.header("Authorization")
        if auth is None:
            return error_reply(403, "Missing or insufficient permissions.", "PERMISSION_DENIED")
        if not auth.startswith("Bearer ") or auth[len("Bearer "):] not in self.tokens:
            return error_reply(401, "Request had invalid authentication credentials. Expected OAuth 2 access token, "
                                    "login cookie or other valid authentication credential.", "UNAUTHENTICATED")
        raw = request.path[len(ROOT):]
        if not raw.startswith("/"):
            return error_reply(400, "Invalid resource name")
        try:
            segments = [decode_segment(s) for s in raw[1:].split("/")]
        except UnicodeDecodeError:
            return error_reply(400, "Resource name is not valid UTF-8")
        if any(s == "" for s in segments):
            return error_reply(400, "Resource name has an empty segment")
        for doc_id in segments[1::2]:
            problem = refused_id(doc_id)
            if problem:
                return error_reply(400, problem)
        path = "/".join(segments)
        is_document = len(segments) % 2 == 0
        if request.method == "GET":
            return self._get(path) if is_document else self._list(path, request.query)
        if request.method == "PATCH" and is_document:
            if "/mappings/" in path:
                self._writes_open.wait(WRITE_HOLD_LIMIT)
            return self._patch(path, request)
        if request.method == "DELETE" and is_document:
            with self._lock:
                self.documents.pop(path, None)
            return Reply(200, {})
        return error_reply(400, "Unsupported request")

    def _get(self, path):
        with self._lock:
            doc = self.documents.get(path)
            if doc is None:
                return error_reply(404, 'Document "%s/%s" not found.' % (NAME_ROOT, path))
            return Reply(200, self._render(path, doc))

    def _list(self, collection, query):
        try:
            size = int(query.get("pageSize", [str(DEFAULT_PAGE_SIZE)])[0] or DEFAULT_PAGE_SIZE)
        except ValueError:
            return error_reply(400, "Invalid pageSize")
        size = max(1, min(size, MAX_PAGE_SIZE, self.page_limit))
        token = query.get("pageToken", [""])[0]
        start = 0
        if token:
            try:
                start = int(base64.urlsafe_b64decode(token.encode("ascii")).decode("ascii").split(":")[1])
            except Exception:
                return error_reply(400, "Invalid page token")
        prefix = collection + "/"
        with self._lock:
            paths = sorted(p for p in self.documents if p.startswith(prefix) and "/" not in p[len(prefix):])
            page = [self._render(p, self.documents[p]) for p in paths[start:start + size]]
        answer = {}
        if page:
            answer["documents"] = page
        if start + size < len(paths):
            answer["nextPageToken"] = base64.urlsafe_b64encode(("offset:%d" % (start + size)).encode()).decode()
        return Reply(200, answer)

    def _patch(self, path, request):
        try:
            body = json.loads(request.body or b"{}")
        except ValueError:
            return error_reply(400, "Invalid JSON payload received.")
        fields = body.get("fields", {}) if isinstance(body, dict) else None
        if not isinstance(fields, dict) or not all(valid_value(v) for v in fields.values()):
            return error_reply(400, "Invalid value in fields")
        with self._lock:
            old = self.documents.get(path)
            stamp = self._next_time()
            doc = {"fields": fields, "createTime": old["createTime"] if old else stamp, "updateTime": stamp}
            self.documents[path] = doc
            return Reply(200, self._render(path, doc))
