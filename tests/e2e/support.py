"""Test servers and fixture builders shared by the end-to-end tests, scripts/demo_service.py and
the benchmarks in bench/, with the standard library only (no pytest):

- RedisServer: a real redis-server with a password, configured in a directory of its own, waited
  for until it answers, refusing to go on with a database that holds data, always stopped.
- RecordingServer and Route: a loopback HTTP server answering GETs from a table of routes (with
  pacing, conditional requests and a hook before each answer), recording every request and when
  each body went out; ChannelService is the service's channel list on it.
- xmltv(), gzipped(), tar_gz(): guides and their packagings.
- write_config(): the service's broker.yml and epg.yml.
- NodeExporter: Debian's prometheus-node-exporter with only its textfile collector, on loopback,
  waited for until it answers, always stopped.
"""

import gzip
import http.server
import io
import json
import os
import shutil
import socket
import subprocess
import tarfile
import tempfile
import threading
import time
import urllib.request

STORE_PORT = 6378            # fixed in the service
CHANNEL_SERVICE_PORT = 5000  # fixed in the service
CONF_DIR = "/usr/local/etc/kel/"
WORK_DIR = "/tmp/kel/epg/"


def real_sleep(seconds):
    """A pause of the servers' own: the tests' fake clock replaces time.sleep."""
    threading.Event().wait(seconds)


def port_is_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def stop_process(process, timeout=10.0):
    """Ends a child started with subprocess: SIGTERM, and SIGKILL if it is not gone in time."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# ---------------------------------------------------------------------------------------------
# Redis

def redis_quoted(text):
    """text as a double-quoted string of redis.conf, where a space would end a bare value."""
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def _read_reply(reader):
    line = reader.readline()
    if not line.endswith(b"\r\n"):
        raise ConnectionError("connection closed in a reply")
    kind, rest = line[:1], line[1:-2]
    if kind == b"+":
        return rest.decode()
    if kind == b"-":
        raise RuntimeError("Redis replied " + rest.decode())
    if kind == b":":
        return int(rest)
    if kind == b"$":
        size = int(rest)
        return None if size < 0 else reader.read(size + 2)[:-2].decode()
    if kind == b"*":
        return [_read_reply(reader) for _ in range(int(rest))]
    raise RuntimeError("not a Redis reply: %r" % line)


def redis_command(port, password, *args, timeout=2.0):
    """The reply to one command on a new connection that first authenticates with password."""
    def encoded(*words):
        data = [b"*%d\r\n" % len(words)]
        for word in words:
            word = str(word).encode()
            data.append(b"$%d\r\n%s\r\n" % (len(word), word))
        return b"".join(data)

    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
        conn.sendall(encoded("AUTH", password) + encoded(*args))
        with conn.makefile("rb") as reader:
            _read_reply(reader)
            return _read_reply(reader)


class RedisServer:
    """redis-server on 127.0.0.1:port with a password and no persistence, its configuration and
    log in `directory`. start() returns once it answers PING and refuses (stopping it) a database
    that holds keys; use it as a context manager, or call stop(), to end it."""

    def __init__(self, directory, password, port=STORE_PORT):
        self.directory, self.password, self.port = directory, password, port
        self.process = None

    def start(self, timeout=10.0):
        program = shutil.which("redis-server")
        if program is None:
            raise RuntimeError("redis-server is not installed (./scripts/setup installs it)")
        if not port_is_free(self.port):
            raise RuntimeError("127.0.0.1:%d is already in use" % self.port)
        conf = os.path.join(self.directory, "redis.conf")
        with open(conf, "w") as f:
            f.write("bind 127.0.0.1\nport %d\nrequirepass %s\nsave \"\"\nappendonly no\n"
                    "dir %s\nlogfile %s\ndaemonize no\n"
                    % (self.port, redis_quoted(self.password), redis_quoted(self.directory),
                       redis_quoted(os.path.join(self.directory, "redis.log"))))
        self.process = subprocess.Popen([program, conf], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self._wait(timeout)
            keyspace = redis_command(self.port, self.password, "INFO", "keyspace")
            if any(line.startswith("db") for line in keyspace.splitlines()):
                raise RuntimeError("the Redis on 127.0.0.1:%d holds data: %s"
                                   % (self.port, keyspace.split("\n", 1)[-1].strip()))
        except BaseException:
            self.stop()
            raise
        return self

    def _wait(self, timeout):
        deadline = time.perf_counter() + timeout  # the tests' fake clock stops time.monotonic
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("redis-server exited with status %d (log: %s)" % (
                    self.process.returncode, os.path.join(self.directory, "redis.log")))
            try:
                if redis_command(self.port, self.password, "PING") == "PONG":
                    return
            except (OSError, RuntimeError):
                pass  # not listening yet, or still loading
            if time.perf_counter() > deadline:
                raise RuntimeError("redis-server did not answer on 127.0.0.1:%d" % self.port)
            real_sleep(0.02)

    def stop(self, timeout=10.0):
        process, self.process = self.process, None
        if process is not None:
            stop_process(process, timeout)

    def __enter__(self):
        if self.process is None:
            self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


# ---------------------------------------------------------------------------------------------
# HTTP

class Route:
    """What the server answers for a path; `before`, if given, is called before it answers. With
    `trickle` seconds, the body goes out in ten pieces with that pause before each; with `rate`,
    at that many bytes per second in pieces of a tenth of it (64 KiB at most); `first_byte`
    seconds pass before the status line. With `rate`, the first `burst` bytes go out at once. After
    the body, `linger` seconds pass before the connection closes. `length=False` sends no
    Content-Length (the body ends when the connection closes); `answering`, if given, is called
    with the status about to go out (200, or 304 for a conditional request that matched) and the
    request's headers, before the status line."""

    def __init__(self, body=b"", status=200, headers=None, before=None, trickle=0.0, rate=0,
                 first_byte=0.0, length=True, answering=None, burst=0, linger=0.0):
        self.body, self.status, self.headers = body, status, headers or {}
        self.before = before
        self.trickle = trickle
        self.rate = rate  # bytes per second of the body, when not 0
        self.first_byte = first_byte
        self.length = length
        self.answering = answering
        self.burst = burst
        self.linger = linger


NOT_FOUND = Route(b"<html>not found</html>", 404, {"Content-Type": "text/html"})


class RecordingServer:
    """A threaded HTTP server on 127.0.0.1:port (0: any free port) answering GETs from a table of
    routes and recording each request's path and headers, each answer's status, the body bytes
    sent (in all, and per path), and when each answer's body went out (time.perf_counter, which
    the tests' fake clock leaves alone): (path, start) in `body_starts` as it starts, (path,
    start, end) in `transfers` once it has gone or the client gave up. `on_answer`, if set, is
    called with (path, status, body length) after each answer. `resolve`, if given, answers the
    paths that have no route: called with the request's path (with its query) and headers, it
    returns a Route, or None for a 404.

    A route whose status is 200 and whose headers carry an ETag or a Last-Modified answers
    conditional requests as a web server does: 304 with the validators and no body when the
    request's If-None-Match names its ETag or, without an If-None-Match, its If-Modified-Since
    is its Last-Modified."""

    def __init__(self, port=0, routes=None, resolve=None):
        self.routes = dict(routes or {})
        self.resolve = resolve
        self.requests = []
        self.statuses = []
        self.body_bytes = 0
        self.bytes_by_path = {}
        self.body_starts = []
        self.transfers = []
        self.on_answer = None
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.requests.append((self.path, dict(self.headers.items())))
                route = owner.routes.get(self.path)
                if callable(route):  # a function of the request count, for changing answers
                    route = route()
                if route is None and owner.resolve is not None:
                    route = owner.resolve(self.path, self.headers)
                if route is None:
                    route = NOT_FOUND
                if route.before is not None:
                    route.before()
                if route.first_byte:
                    real_sleep(route.first_byte)
                if route.status == 200 and self.not_modified(route.headers):
                    if route.answering is not None:
                        route.answering(304, self.headers)
                    owner.statuses.append(304)
                    self.send_response(304)
                    for name in ("ETag", "Last-Modified"):
                        if name in route.headers:
                            self.send_header(name, route.headers[name])
                    self.end_headers()
                    owner.answered(self.path, 304, 0)
                    return
                if route.answering is not None:
                    route.answering(route.status, self.headers)
                owner.statuses.append(route.status)
                self.send_response(route.status)
                for name, value in route.headers.items():
                    self.send_header(name, value)
                if route.length:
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
                owner.answered(self.path, route.status, len(route.body))

            def send_body(self, route):
                if route.burst:
                    self.wfile.write(route.body[:route.burst])
                    self.wfile.flush()
                if route.rate:
                    # Each piece waits for its time, so that a write that blocked is made up.
                    piece = max(1, min(65536, route.rate // 10))
                    start, sent = time.perf_counter(), 0
                    for at in range(route.burst, len(route.body), piece):
                        part = route.body[at:at + piece]
                        sent += len(part)
                        real_sleep(max(0.0, start + sent / route.rate - time.perf_counter()))
                        self.wfile.write(part)
                        self.wfile.flush()
                elif route.trickle:
                    piece = -(-len(route.body) // 10)
                    for at in range(0, len(route.body), piece):
                        time.sleep(route.trickle)
                        self.wfile.write(route.body[at:at + piece])
                        self.wfile.flush()
                elif not route.burst:
                    self.wfile.write(route.body)
                if route.linger:
                    self.wfile.flush()
                    real_sleep(route.linger)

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
        self.port = self.server.server_address[1]
        self.base = "http://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def answered(self, path, status, size):
        self.body_bytes += size
        self.bytes_by_path[path] = self.bytes_by_path.get(path, 0) + size
        if self.on_answer is not None:
            self.on_answer(path, status, size)

    def paths(self):
        return [path for path, _ in self.requests]

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ChannelService(RecordingServer):
    """The channel service on 127.0.0.1:5000: serve(channels) sets the list it answers; a Route
    in routes["/channels"] answers instead."""

    def __init__(self, channels=(), port=CHANNEL_SERVICE_PORT, before=None):
        super().__init__(port)
        self.before = before
        self.serve(channels)

    def serve(self, channels):
        self.routes["/channels"] = Route(json.dumps(list(channels)).encode(), 200,
                                         {"Content-Type": "application/json"},
                                         before=self.before)


# ---------------------------------------------------------------------------------------------
# node_exporter

class NodeExporter:
    """prometheus-node-exporter on 127.0.0.1:port with no collector but the textfile one, which
    reads the *.prom files in `directory` on every scrape, and without its own process metrics.
    start() returns once /metrics answers; use it as a context manager, or call stop(), to end
    it. scrape() returns the text of one /metrics answer."""

    def __init__(self, directory, port=9100):
        self.directory, self.port = directory, port
        self.url = "http://127.0.0.1:%d/metrics" % port
        self.process = None
        self.log = None

    def start(self, timeout=10.0):
        program = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
        if program is None:
            raise RuntimeError(
                "prometheus-node-exporter is not installed (./scripts/setup installs it)")
        if not port_is_free(self.port):
            raise RuntimeError("127.0.0.1:%d is already in use" % self.port)
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [program, "--collector.disable-defaults", "--collector.textfile",
             "--collector.textfile.directory=%s" % self.directory,
             "--web.listen-address=127.0.0.1:%d" % self.port, "--web.disable-exporter-metrics",
             "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        try:
            self._wait(timeout)
        except BaseException:
            self.stop()
            raise
        return self

    def _log_text(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def _wait(self, timeout):
        deadline = time.perf_counter() + timeout  # the tests' fake clock stops time.monotonic
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("node_exporter exited with status %d: %s"
                                   % (self.process.returncode, self._log_text()))
            try:
                self.scrape()
                return
            except OSError:
                pass  # not listening yet
            if time.perf_counter() > deadline:
                raise RuntimeError("node_exporter did not answer on %s" % self.url)
            real_sleep(0.02)

    def scrape(self, timeout=5.0):
        # Straight to loopback, whatever proxy the environment names.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.url, timeout=timeout) as answer:
            return answer.read().decode()

    def stop(self, timeout=10.0):
        process, self.process = self.process, None
        if process is not None:
            stop_process(process, timeout)
        if self.log is not None:
            self.log.close()
            self.log = None

    def __enter__(self):
        if self.process is None:
            self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


# ---------------------------------------------------------------------------------------------
# Guides and configuration

def xmltv(programmes, encoding="UTF-8", doctype=True, generator="e2e"):
    """An XMLTV document; programmes are (channel, start, stop, title) or raw XML strings."""
    parts = ['<?xml version="1.0" encoding="%s"?>\n' % encoding]
    if doctype:
        parts.append('<!DOCTYPE tv SYSTEM "xmltv.dtd">\n')
    parts.append('<tv generator-info-name="%s">\n' % generator)
    for p in programmes:
        if isinstance(p, str):
            parts.append(p + "\n")
        else:
            channel, start, stop, title = p
            parts.append('  <programme start="%s" stop="%s" channel="%s"><title>%s</title></programme>\n'
                         % (start, stop, channel, title))
    parts.append("</tv>\n")
    return "".join(parts)


def gzipped(data, **options):
    return gzip.compress(data, **options)


def tar_gz(members, mtime=None, compresslevel=9):
    """A .tar.gz holding {name: bytes} at its top level, each member dated mtime (default now)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=compresslevel) as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = int(time.time()) if mtime is None else mtime
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def write_config(sources, password, broker_text=None, guide_text=None):
    """The service's broker.yml (the Redis password) and epg.yml (the sources) in CONF_DIR;
    broker_text or guide_text, if given, is written as the file instead."""
    os.makedirs(CONF_DIR, exist_ok=True)
    with open(CONF_DIR + "broker.yml", "w") as f:
        f.write(broker_text if broker_text is not None else "b8_pass: %s\n" % json.dumps(password))
    with open(CONF_DIR + "epg.yml", "w") as f:
        if guide_text is not None:
            f.write(guide_text)
        else:
            f.write("sources:\n" + "".join("  - %s\n" % json.dumps(s) for s in sources)
                    if sources else "sources: []\n")
