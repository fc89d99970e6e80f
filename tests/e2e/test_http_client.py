"""The HTTP client over WinHTTP under Wine, against fake servers on 127.0.0.1:
what goes on the wire, what comes back, deadlines and transport failures."""

import json
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from harness import TEST_BIN, WineProfile, main

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))
from fake_server import FakeServer, Reply  # noqa: E402

HELPER = TEST_BIN / "http_client_helper.exe"
FAKE_SERVER = Path(__file__).resolve().parents[1] / "fakes" / "fake_server.py"
MAKER_AGENT = "Brevora/1.0.72 (Windows Desktop App)"


def free_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HttpClientTestCase(unittest.TestCase):
    # The helper keeps no state in the profile: one profile serves the class.
    @classmethod
    def setUpClass(cls):
        cls.profile = WineProfile()

    @classmethod
    def tearDownClass(cls):
        cls.profile.close()

    def setUp(self):
        self.server = FakeServer().start()
        self.addCleanup(self.server.stop)

    def helper(self, *args, env=None):
        result = self.profile.run(*args, exe=HELPER, env=env, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout.decode("utf-8")), result.stderr.decode("utf-8", errors="replace")

    def request(self, url, *args):
        answer, _ = self.helper("request", "--url", url, *args)
        return answer

    def assertFailure(self, answer, kind, *words):
        self.assertFalse(answer["ok"], answer)
        self.assertEqual(answer["kind"], kind, answer)
        upper = answer["message"].upper()
        for word in words:
            self.assertIn(word, upper, answer["message"])


class RequestsOnTheWire(HttpClientTestCase):
    def test_get_sends_headers_and_encoded_query_exactly(self):
        self.server.route("GET", "/api/v1/apps/brevora/devices/verify",
                          Reply(200, {"registered": True}, headers=[("X-Request-Id", "r-1")]))
        answer = self.request(
            self.server.url + "/api/v1/apps/brevora/devices/verify?hardware_id=%7B5E1F-AB%7D%2Fx",
            "--user-agent", MAKER_AGENT,
            "--header", "Authorization: Bearer test-id-token",
            "--header", "Content-Type: application/json",
            "--header", "Origin: https://maker.example",
            "--header", "Referer: https://maker.example/")

        self.assertTrue(answer["ok"], answer)
        self.assertEqual((answer["status"], answer["reason"], answer["status_text"]), (200, "OK", "200 OK"))
        self.assertIn(["X-Request-Id", "r-1"], answer["headers"])
        self.assertEqual(json.loads(answer["body"]), {"registered": True})

        request, = self.server.requests
        self.assertEqual(request.method, "GET")
        self.assertEqual(request.target, "/api/v1/apps/brevora/devices/verify?hardware_id=%7B5E1F-AB%7D%2Fx")
        self.assertEqual(request.query, {"hardware_id": ["{5E1F-AB}/x"]})
        self.assertEqual(request.header("User-Agent"), MAKER_AGENT)
        self.assertEqual(request.header("Authorization"), "Bearer test-id-token")
        self.assertEqual(request.header("Content-Type"), "application/json")
        self.assertEqual(request.header("Origin"), "https://maker.example")
        self.assertEqual(request.header("Referer"), "https://maker.example/")
        self.assertEqual(request.body, b"")

    def test_post_sends_body_byte_exact_and_reads_any_status(self):
        body = '{"hardware_id":"hw-1","app_version":"1.0.72","note":"caf\u00e9"}'
        self.server.route("POST", "/api/v1/apps/Brevora/register",
                          Reply(201, "created", reason="Made Here"), Reply(503, "busy"))
        first = self.request(self.server.url + "/api/v1/apps/Brevora/register", "--method", "POST",
                             "--body", body, "--header", "Content-Type: application/json")
        second = self.request(self.server.url + "/api/v1/apps/Brevora/register", "--method", "POST",
                              "--body", body)

        self.assertEqual((first["status"], first["reason"], first["status_text"], first["body"]),
                         (201, "Made Here", "201 Created", "created"))
        # An error status is an answer, not a failure of the request.
        self.assertEqual((second["ok"], second["status"], second["status_text"], second["body"]),
                         (True, 503, "503 Service Unavailable", "busy"))
        for request in self.server.requests:
            self.assertEqual(request.method, "POST")
            self.assertEqual(request.body, body.encode("utf-8"))
            self.assertEqual(request.header("Content-Length"), str(len(body.encode("utf-8"))))
        self.assertEqual(self.server.requests[0].header("Content-Type"), "application/json")

    def test_other_methods_and_unknown_status(self):
        self.server.route("PATCH", "/v1/doc", Reply(299, "odd"))
        self.server.route("DELETE", "/v1/doc", Reply(204))
        patched = self.request(self.server.url + "/v1/doc", "--method", "PATCH", "--body", "{}")
        deleted = self.request(self.server.url + "/v1/doc", "--method", "DELETE")
        self.assertEqual((patched["status"], patched["status_text"]), (299, "299 <unknown status code>"))
        self.assertEqual((deleted["status"], deleted["body"]), (204, ""))
        self.assertEqual([r.method for r in self.server.requests], ["PATCH", "DELETE"])

    def test_large_body_read_in_pieces(self):
        payload = b"0123456789abcdef" * 65536  # 1 MiB
        self.server.route("GET", "/download/Brevora-1.0.73-setup.exe",
                          Reply(200, payload, headers=[("Content-Type", "application/octet-stream")]))
        answer = self.request(self.server.url + "/download/Brevora-1.0.73-setup.exe", "--stream")
        self.assertTrue(answer["ok"], {k: v for k, v in answer.items() if k != "body"})
        self.assertEqual((answer["status"], answer["content_length"], answer["body_length"]),
                         (200, len(payload), len(payload)))
        self.assertGreater(answer["chunks"], 1)
        self.assertEqual(answer["body"].encode("ascii"), payload)

    def test_request_through_the_bridge_runs_on_a_worker(self):
        self.server.route("POST", "/api/v1/auth/tokens/validate", Reply(401, {"code": "TOKEN_REVOKED"}))
        answer = self.request(self.server.url + "/api/v1/auth/tokens/validate", "--method", "POST",
                              "--via-bridge")
        self.assertTrue(answer["ran_on_worker"])
        self.assertEqual((answer["status"], json.loads(answer["body"])), (401, {"code": "TOKEN_REVOKED"}))


class TransportFailures(HttpClientTestCase):
    def test_deadline_cuts_off_a_server_that_never_answers(self):
        self.server.route("GET", "/stall", Reply(stall=True))
        answer = self.request(self.server.url + "/stall", "--timeout-ms", "1500")
        self.assertFailure(answer, "Timeout", "TIMEOUT")
        self.assertGreaterEqual(answer["elapsed_ms"], 1400)
        self.assertEqual(len(self.server.requests), 1)

    def test_deadline_covers_the_whole_body(self):
        # Every byte arrives well within any per-read limit; the whole does not.
        self.server.route("GET", "/drip", Reply(200, "x" * 60, drip=0.25))
        answer = self.request(self.server.url + "/drip", "--timeout-ms", "2000")
        self.assertFailure(answer, "Timeout", "TIMEOUT")
        self.assertGreaterEqual(answer["elapsed_ms"], 1900)

    def test_slow_answer_within_the_deadline_arrives(self):
        self.server.route("GET", "/slow", Reply(200, "late but fine", delay=0.5))
        answer = self.request(self.server.url + "/slow", "--timeout-ms", "20000")
        self.assertEqual((answer["ok"], answer["body"]), (True, "late but fine"))

    def test_connection_refused(self):
        for host in ("127.0.0.1", "localhost"):
            answer = self.request("http://%s:%d/api" % (host, free_port()))
            self.assertFailure(answer, "Connect", "CONNECTION")
            self.assertTrue(answer["is_connect"])

    def test_connection_dropped_without_an_answer(self):
        self.server.route("GET", "/drop", Reply(drop=True))
        answer = self.request(self.server.url + "/drop")
        self.assertFalse(answer["ok"])
        self.assertEqual(answer["kind"], "Transfer", answer)
        self.assertTrue(any(w in answer["message"].upper() for w in ("CONNECTION", "NETWORK")), answer)

    def test_unresolvable_host(self):
        answer = self.request("https://brevora-test-host.invalid/api", "--timeout-ms", "20000")
        self.assertFalse(answer["ok"])
        if answer["kind"] == "Timeout":
            self.skipTest("this machine's resolver does not answer")
        self.assertFailure(answer, "Dns", "DNS", "RESOLVE")

    @unittest.skipUnless(shutil.which("openssl"), "openssl makes the test certificate")
    def test_untrusted_certificate(self):
        folder = Path(tempfile.mkdtemp(prefix="brevora-tls-"))
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = folder / "cert.pem", folder / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                        "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True)
        with FakeServer(tls=(str(cert), str(key))) as server:
            server.route("GET", "/x", Reply(200, "must not be read"))
            answer = self.request(server.url + "/x", "--timeout-ms", "20000")
        self.assertFailure(answer, "Tls", "TLS", "CERTIFICATE")
        self.assertTrue(answer["is_connect"])

    def test_plain_http_to_a_remote_host_is_refused_before_sending(self):
        for url in ("http://example.com/api/v1/auth/tokens/validate", "http://10.1.2.3:%d/" % self.server.port):
            answer = self.request(url)
            self.assertFailure(answer, "InvalidRequest", "LOOPBACK")
        self.assertEqual(self.server.requests, [])

    def test_failure_texts_never_show_the_address_path_or_query(self):
        answer = self.request("http://127.0.0.1:%d/v1/token?key=secret-api-key" % free_port())
        self.assertNotIn("secret-api-key", answer["full_message"])
        self.assertNotIn("/v1/token", answer["full_message"])


class ServiceBases(HttpClientTestCase):
    BUILT_IN = "https://api.maker.example"

    def base(self, value):
        env = {} if value is None else {"BREVORA_API_BASE": value}
        answer, errors = self.helper("service-base", "BREVORA_API_BASE", self.BUILT_IN, env=env)
        return answer["base"], errors

    def test_override_from_the_environment_is_validated(self):
        cases = [
            (None, self.BUILT_IN, False),
            (self.server.url + "/", self.server.url, False),
            ("https://staging.maker.example/api/v1", "https://staging.maker.example/api/v1", False),
            ("http://staging.maker.example", self.BUILT_IN, True),
            ("file:///C:/fake", self.BUILT_IN, True),
            ("https://maker.example/?next=1", self.BUILT_IN, True),
        ]
        for value, expected, warned in cases:
            with self.subTest(value=value):
                base, errors = self.base(value)
                self.assertEqual(base, expected)
                self.assertEqual("Ignoring BREVORA_API_BASE" in errors, warned, errors)

    def test_overridden_base_reaches_the_fake(self):
        self.server.route("POST", "/api/v1/auth/get-refresh-token", Reply(200, {"data": {"refreshToken": "r"}}))
        base, _ = self.base(self.server.url)
        answer = self.request(base + "/api/v1/auth/get-refresh-token", "--method", "POST")
        self.assertEqual(answer["status"], 200)
        self.assertEqual(len(self.server.requests_to("POST", "/api/v1/auth/get-refresh-token")), 1)


class StandAloneFakeServer(HttpClientTestCase):
    def test_script_and_record_file(self):
        folder = Path(tempfile.mkdtemp(prefix="brevora-fake-"))
        self.addCleanup(shutil.rmtree, folder, True)
        script, record = folder / "script.json", folder / "requests.jsonl"
        script.write_text(json.dumps({
            "routes": [{"method": "POST", "path": "/v1/token",
                        "replies": [{"status": 400, "json": {"error": {"message": "INVALID_GRANT"}}},
                                    {"status": 200, "json": {"id_token": "t"}}]}],
            "default": {"status": 418, "body": "unscripted"}}))
        process = subprocess.Popen([sys.executable, str(FAKE_SERVER), "--port", "0", "--script", str(script),
                                    "--record", str(record)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.wait, 10)
        self.addCleanup(process.terminate)
        line = process.stdout.readline().strip()
        self.assertTrue(line.startswith("listening on http://127.0.0.1:"), line)
        url = line.split()[-1]

        statuses = [self.request(url + "/v1/token?key=k", "--method", "POST",
                                 "--body", "grant_type=refresh_token")["status"] for _ in range(3)]
        statuses.append(self.request(url + "/elsewhere")["status"])
        self.assertEqual(statuses, [400, 200, 200, 418])

        recorded = [json.loads(line) for line in record.read_text().splitlines()]
        self.assertEqual([(r["method"], r["path"]) for r in recorded],
                         [("POST", "/v1/token")] * 3 + [("GET", "/elsewhere")])
        self.assertEqual(recorded[0]["query"], {"key": ["k"]})
        self.assertEqual(recorded[0]["body"], "grant_type=refresh_token")


if __name__ == "__main__":
    main()
