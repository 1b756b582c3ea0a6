"""Real servers for end-to-end tests: redis-server with a password on 127.0.0.1:6378, the channel
service on 127.0.0.1:5000 and a guide server on 127.0.0.1:8000, all inside the private namespace
made by tests/e2e/run_in_namespace."""

import gzip
import http.server
import io
import json
import logging
import os
import shutil
import signal
import socket
import subprocess
import tarfile
import threading
import time

import pytest

REDIS_PASSWORD = "e2e-secret-pw"
WORK_DIR = "/tmp/kel/epg/"
CONF_DIR = "/usr/local/etc/kel/"
GUIDE_PORT = 8000
GUIDE_BASE = "http://127.0.0.1:%d" % GUIDE_PORT


def pytest_configure(config):
    if os.environ.get("EPG_PRIVATE_NAMESPACE") != "1":
        raise pytest.UsageError(
            "end-to-end tests use the service's fixed ports and paths: run them through "
            "tests/e2e/run_in_namespace (scripts/test does)")


def wait_for_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.02)
    raise RuntimeError("nothing listens on port %d" % port)


def redis_quoted(text):
    """text as a double-quoted string of redis.conf, where a space would end a bare value."""
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


class RedisServer:
    def __init__(self, directory):
        self.directory = directory
        self.process = None

    def start(self):
        conf = os.path.join(self.directory, "redis.conf")
        with open(conf, "w") as f:
            f.write("bind 127.0.0.1\nport 6378\nrequirepass %s\nsave \"\"\nappendonly no\n"
                    "dir %s\n" % (REDIS_PASSWORD, redis_quoted(self.directory)))
        self.process = subprocess.Popen(["redis-server", conf], stdout=subprocess.DEVNULL)
        wait_for_port(6378)

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait(10)
            self.process = None


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    server = RedisServer(str(tmp_path_factory.mktemp("redis")))
    server.start()
    yield server
    server.stop()


@pytest.fixture
def store(redis_server):
    """A redis-py client for looking at what the service stored; the database starts empty."""
    import redis
    if redis_server.process is None:
        redis_server.start()
    client = redis.Redis(host="127.0.0.1", port=6378, password=REDIS_PASSWORD, decode_responses=True)
    client.flushall()
    yield client
    client.close()


class Route:
    """What the server answers for a path; `before`, if given, is called before it answers. With
    `trickle` seconds, the body goes out in ten pieces with that pause before each; with `rate`,
    at that many bytes per second in pieces of a tenth of it."""

    def __init__(self, body=b"", status=200, headers=None, before=None, trickle=0.0, rate=0):
        self.body, self.status, self.headers = body, status, headers or {}
        self.before = before
        self.trickle = trickle
        self.rate = rate  # bytes per second of the body, when not 0


def real_sleep(seconds):
    """A pause of the server's own: the tests' fake clock replaces time.sleep."""
    threading.Event().wait(seconds)

class RecordingServer:
    """A threaded HTTP server on loopback answering GETs from a table of routes and recording each
    request's path and headers, and when each answer's body went out (time.perf_counter, which
    the tests' fake clock leaves alone): (path, start) in `body_starts` as it starts, (path,
    start, end) in `transfers` once it has gone or the client gave up."""

    def __init__(self, port):
        self.routes = {}
        self.requests = []
        self.statuses = []
        self.body_bytes = 0
        self.body_starts = []
        self.transfers = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.requests.append((self.path, dict(self.headers.items())))
                route = owner.routes.get(self.path)
                if callable(route):  # a function of the request count, for changing answers
                    route = route()
                if route is None:
                    route = Route(b"<html>not found</html>", 404, {"Content-Type": "text/html"})
                if route.before is not None:
                    route.before()
                if route.status == 200 and self.not_modified(route.headers):
                    owner.statuses.append(304)
                    self.send_response(304)
                    for name in ("ETag", "Last-Modified"):
                        if name in route.headers:
                            self.send_header(name, route.headers[name])
                    self.end_headers()
                    return
                owner.statuses.append(route.status)
                self.send_response(route.status)
                for name, value in route.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(route.body)))
                self.end_headers()
                started = time.perf_counter()
                owner.body_starts.append((self.path, started))
                try:
                    self.send_body(route)
                except OSError:  # the client gave up
                    return
                finally:
                    owner.transfers.append((self.path, started, time.perf_counter()))
                owner.body_bytes += len(route.body)

            def send_body(self, route):
                if route.rate:
                    piece = max(1, route.rate // 10)
                    for at in range(0, len(route.body), piece):
                        real_sleep(len(route.body[at:at + piece]) / route.rate)
                        self.wfile.write(route.body[at:at + piece])
                        self.wfile.flush()
                elif route.trickle:
                    piece = -(-len(route.body) // 10)
                    for at in range(0, len(route.body), piece):
                        time.sleep(route.trickle)
                        self.wfile.write(route.body[at:at + piece])
                        self.wfile.flush()
                else:
                    self.wfile.write(route.body)

            def not_modified(self, headers):
                # A route with an ETag or Last-Modified answers conditional requests as a web
                # server does: If-None-Match decides when present, else If-Modified-Since.
                inm = self.headers.get("If-None-Match")
                if inm is not None:
                    return "ETag" in headers and inm == headers["ETag"]
                ims = self.headers.get("If-Modified-Since")
                return ims is not None and ims == headers.get("Last-Modified")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def paths(self):
        return [path for path, _ in self.requests]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def guide_server():
    server = RecordingServer(GUIDE_PORT)
    yield server
    server.close()


@pytest.fixture
def channel_service():
    """The channel service; set .channels to what it serves (or a Route in routes)."""
    server = RecordingServer(5000)

    def serve(channels):
        server.routes["/channels"] = Route(json.dumps(channels).encode(), 200,
                                           {"Content-Type": "application/json"})

    server.serve = serve
    serve([])
    yield server
    server.close()


@pytest.fixture
def epg():
    """The module under test with its state as after import, and an empty work directory."""
    import epg as module
    if os.path.islink("/tmp/kel"):
        os.unlink("/tmp/kel")
    shutil.rmtree("/tmp/kel", ignore_errors=True)
    shutil.rmtree(CONF_DIR, ignore_errors=True)
    module.GBROKER = None
    module.SOURCES = set()
    module.HEADERS = {"User-Agent": "kel/2.3"}
    module.logger = logging.getLogger()
    module.LAST_PASS = None
    yield module


def write_config(sources, password=REDIS_PASSWORD, broker_text=None, guide_text=None):
    os.makedirs(CONF_DIR, exist_ok=True)
    with open(CONF_DIR + "broker.yml", "w") as f:
        f.write(broker_text if broker_text is not None else "b8_pass: %s\n" % json.dumps(password))
    with open(CONF_DIR + "epg.yml", "w") as f:
        if guide_text is not None:
            f.write(guide_text)
        else:
            f.write("sources:\n" + "".join("  - %s\n" % json.dumps(s) for s in sources)
                    if sources else "sources: []\n")


class PassDone(Exception):
    """Raised by the patched time.sleep to end main() after one pass."""


class FakeClock:
    """time.monotonic and time.sleep for main(): the clock stands still except for what the
    service sleeps and what `cost` says each source's work takes."""

    def __init__(self, monkeypatch, start=1000.0):
        self.now = start
        self.sleeps = []
        self.on_sleep = None  # called with the seconds before the clock moves
        monkeypatch.setattr(time, "monotonic", lambda: self.now)
        monkeypatch.setattr(time, "sleep", self.sleep)

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if self.on_sleep is not None:
            self.on_sleep(seconds)
        self.now += seconds


def run_passes(module, monkeypatch, passes=1):
    """Runs main() on a fake clock until it has slept `passes` times; returns the sleeps."""
    clock = FakeClock(monkeypatch)

    def stop_after(seconds):
        if len(clock.sleeps) >= passes:
            raise PassDone()

    clock.on_sleep = stop_after
    with pytest.raises(PassDone):
        module.main()
    return clock.sleeps


def interrupt_after_first_pass(process, stored, timeout=60):
    """Waits until stored() says the service started as `process` has written its first pass,
    lets it go on into its hour of sleep, then sends Ctrl-C and returns its (stdout, stderr). Fails
    the test when nothing is stored within `timeout` seconds or the service ends before the
    signal."""
    try:
        deadline = time.monotonic() + timeout
        while not stored():
            if process.poll() is not None or time.monotonic() > deadline:
                process.kill()
                pytest.fail("no guides stored within %d s: %r" % (timeout, process.communicate()))
            time.sleep(0.05)
        time.sleep(0.3)  # past the pass, into its hour of sleep
        assert process.poll() is None, process.communicate()
        process.send_signal(signal.SIGINT)
        return process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def xmltv(programmes, encoding="UTF-8", doctype=True):
    """An XMLTV document; programmes are (channel, start, stop, title) or raw XML strings."""
    parts = ['<?xml version="1.0" encoding="%s"?>\n' % encoding]
    if doctype:
        parts.append('<!DOCTYPE tv SYSTEM "xmltv.dtd">\n')
    parts.append('<tv generator-info-name="e2e">\n')
    for p in programmes:
        if isinstance(p, str):
            parts.append(p + "\n")
        else:
            channel, start, stop, title = p
            parts.append('  <programme start="%s" stop="%s" channel="%s"><title>%s</title></programme>\n'
                         % (start, stop, channel, title))
    parts.append("</tv>\n")
    return "".join(parts)


def gzipped(data):
    return gzip.compress(data)


def tar_gz(members):
    """A .tar.gz holding {name: bytes} at its top level."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = int(time.time())
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()
