"""Loopback HTTP server for the retrieval tests (standard library only).

Listens on 127.0.0.1 on a free port, prints that port on one line, then serves until killed:
  /echo                 200, the request headers as "Name: value" lines
  /status/N[/...]       status N, body "status N\\n" (empty with ?empty=1)
  /redirect?to=URL      302 to URL
  /loop                 302 to itself, for ever
  /gzip                 200 with a gzip content coding (400 if the client does not accept it)
  /file/NAME?path=P     200, the bytes of the file at the absolute path P
  /slow                 200, one byte every 50 ms for 10 s
  /trickle?first=F&rate=R&seconds=S
                        200 without a Content-Length: F bytes at once, then R bytes a second
                        (in twentieths of a second, none with R=0) for S seconds, then the end
  /scripted/NAME?path=P what the test put in the files: status N when P.status holds N (body
                        "status N\n"), else 200 with the bytes of P; a line "NAME" is appended
                        to P.log per request
  /stream?bytes=N       200, N bytes of "x" in 64 KiB writes; &length=0 sends no Content-Length
                        (the body ends when the connection closes), &gzip=1 a gzip content coding
  /cached/NAME?path=P   the file at P with an ETag and a Last-Modified (etag=0, lm=0 leave either
                        out), 304 when the request's If-None-Match (or, without one, its
                        If-Modified-Since) matches; with log=L a line "<status> inm=<v> ims=<v>"
                        ("-" for none) is appended to the file L per request
"""

import email.utils
import gzip
import hashlib
import http.server
import os
import sys
import threading
import time
import urllib.parse

GZIP_TEXT = b"<tv>decoded from gzip</tv>\n"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, format, *args):  # keep the test output quiet
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.split("/")
        if url.path == "/echo":
            lines = "".join(f"{name}: {value}\n" for name, value in self.headers.items())
            self.reply(200, lines.encode("latin-1"))
        elif len(parts) > 2 and parts[1] == "status":
            status = int(parts[2])
            body = b"" if query.get("empty") else f"status {status}\n".encode()
            self.reply(status, body)
        elif url.path == "/redirect":
            self.reply(302, b"moved\n", [("Location", query["to"][0])])
        elif url.path == "/loop":
            self.reply(302, b"", [("Location", "/loop")])
        elif url.path == "/gzip":
            if "gzip" not in self.headers.get("Accept-Encoding", ""):
                self.reply(400, b"gzip not accepted\n")
            else:
                self.reply(200, gzip.compress(GZIP_TEXT), [("Content-Encoding", "gzip")])
        elif len(parts) > 2 and parts[1] == "file":
            with open(query["path"][0], "rb") as f:
                self.reply(200, f.read())
        elif len(parts) > 2 and parts[1] == "cached":
            self.cached(query)
        elif url.path == "/slow":
            self.send_response(200)
            self.end_headers()
            try:
                for _ in range(200):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass  # the client went away
        elif url.path == "/trickle":
            self.trickle(int(query.get("first", ["0"])[0]), int(query.get("rate", ["0"])[0]),
                         float(query.get("seconds", ["10"])[0]))
        elif len(parts) > 2 and parts[1] == "scripted":
            self.scripted(parts[2], query["path"][0])
        elif url.path == "/stream":
            self.stream(int(query["bytes"][0]), query.get("length", ["1"])[0] == "1",
                        query.get("gzip", ["0"])[0] == "1")
        else:
            self.reply(404, b"no such test path\n")

    def trickle(self, first, rate, seconds):
        self.send_response(200)
        self.end_headers()
        try:
            self.wfile.write(b"x" * first)
            self.wfile.flush()
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                if rate > 0:
                    self.wfile.write(b"x" * max(1, rate // 20))
                    self.wfile.flush()
                time.sleep(0.05)
        except OSError:
            pass  # the client went away
        self.close_connection = True

    def scripted(self, name, path):
        with open(path + ".log", "a") as log:
            log.write(name + "\n")
        try:
            with open(path + ".status") as f:
                status = int(f.read())
            self.reply(status, f"status {status}\n".encode())
            return
        except FileNotFoundError:
            pass
        with open(path, "rb") as f:
            self.reply(200, f.read())

    def stream(self, size, with_length, gzipped):
        chunk = b"x" * 65536
        body = gzip.compress(b"x" * size) if gzipped else None
        self.send_response(200)
        if gzipped:
            self.send_header("Content-Encoding", "gzip")
        if with_length:
            self.send_header("Content-Length", str(len(body) if gzipped else size))
        self.end_headers()
        try:
            if gzipped:
                self.wfile.write(body)
                return
            sent = 0
            while sent < size:
                part = chunk[:min(len(chunk), size - sent)]
                self.wfile.write(part)
                sent += len(part)
        except OSError:
            pass  # the client went away

    def cached(self, query):
        path = query["path"][0]
        with open(path, "rb") as f:
            body = f.read()
        headers = []
        if query.get("etag", ["1"])[0] != "0":
            headers.append(("ETag", '"%s"' % hashlib.sha256(body).hexdigest()[:16]))
        if query.get("lm", ["1"])[0] != "0":
            headers.append(("Last-Modified", email.utils.formatdate(os.stat(path).st_mtime,
                                                                    usegmt=True)))
        validators = dict(headers)
        inm = self.headers.get("If-None-Match")
        ims = self.headers.get("If-Modified-Since")
        if inm is not None:
            fresh = inm == validators.get("ETag")
        else:
            fresh = ims is not None and ims == validators.get("Last-Modified")
        status = 304 if fresh else 200
        if "log" in query:
            with open(query["log"][0], "a") as log:
                log.write("%d inm=%s ims=%s\n" % (status, inm or "-", ims or "-"))
        if fresh:
            self.send_response(304)
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
        else:
            self.reply(200, body, headers)


def exit_with_parent():
    # A test program that crashes never kills us: leave as soon as it is gone.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    threading.Thread(target=exit_with_parent, daemon=True).start()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
