"""Loopback HTTP server for the retrieval tests: the end-to-end tests' RecordingServer
(tests/e2e/support.py, standard library only), with routes for the paths below.

Listens on 127.0.0.1 on a free port, prints that port on one line, then serves until killed or
until the test program that started it is gone:
  /echo                 200, the request headers as "Name: value" lines
  /status/N[/...]       status N, body "status N\\n" (empty with ?empty=1)
  /redirect?to=URL      302 to URL
  /loop                 302 to itself, for ever
  /gzip                 200 with a gzip content coding (400 if the client does not accept it)
  /file/NAME?path=P     200, the bytes of the file at the absolute path P
  /slow                 200 without a Content-Length, 2 bytes every 100 ms for 10 s
  /trickle?first=F&rate=R&seconds=S
                        200 without a Content-Length: F bytes at once, then R bytes a second
                        for S seconds (none with R=0, the connection held open), then the end
  /scripted/NAME?path=P what the test put in the files: status N when P.status holds N (body
                        "status N\\n"), else 200 with the bytes of P; a line "NAME" is appended
                        to P.log per request
  /stream?bytes=N       200, N bytes of "x"; &length=0 sends no Content-Length (the body ends
                        when the connection closes), &gzip=1 a gzip content coding
  /cached/NAME?path=P   the file at P with an ETag and a Last-Modified (etag=0, lm=0 leave either
                        out), answered conditionally by the server (304 when the request's
                        If-None-Match, or without one its If-Modified-Since, matches); with
                        log=L a line "<status> inm=<v> ims=<v>" ("-" for none) is appended to
                        the file L per request
"""

import email.utils
import gzip
import hashlib
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                                "e2e"))
from support import RecordingServer, Route  # noqa: E402

GZIP_TEXT = b"<tv>decoded from gzip</tv>\n"


def route_for(path, headers):
    url = urllib.parse.urlsplit(path)
    query = urllib.parse.parse_qs(url.query)
    parts = url.path.split("/")
    if url.path == "/echo":
        lines = "".join("%s: %s\n" % (name, value) for name, value in headers.items())
        return Route(lines.encode("latin-1"))
    if len(parts) > 2 and parts[1] == "status":
        status = int(parts[2])
        return Route(b"" if query.get("empty") else b"status %d\n" % status, status)
    if url.path == "/redirect":
        return Route(b"moved\n", 302, {"Location": query["to"][0]})
    if url.path == "/loop":
        return Route(b"", 302, {"Location": "/loop"})
    if url.path == "/gzip":
        if "gzip" not in headers.get("Accept-Encoding", ""):
            return Route(b"gzip not accepted\n", 400)
        return Route(gzip.compress(GZIP_TEXT), headers={"Content-Encoding": "gzip"})
    if len(parts) > 2 and parts[1] == "file":
        with open(query["path"][0], "rb") as f:
            return Route(f.read())
    if len(parts) > 2 and parts[1] == "cached":
        return cached(query)
    if url.path == "/slow":
        return Route(b"x" * 200, rate=20, length=False)
    if url.path == "/trickle":
        return trickle(query)
    if len(parts) > 2 and parts[1] == "scripted":
        return scripted(parts[2], query["path"][0])
    if url.path == "/stream":
        size = int(query["bytes"][0])
        gzipped = query.get("gzip", ["0"])[0] == "1"
        return Route(gzip.compress(b"x" * size) if gzipped else b"x" * size,
                     headers={"Content-Encoding": "gzip"} if gzipped else None,
                     length=query.get("length", ["1"])[0] == "1")
    return Route(b"no such test path\n", 404)


def trickle(query):
    first = int(query.get("first", ["0"])[0])
    rate = int(query.get("rate", ["0"])[0])
    seconds = float(query.get("seconds", ["10"])[0])
    if rate == 0:
        return Route(b"x" * first, length=False, burst=first, linger=seconds)
    return Route(b"x" * (first + int(rate * seconds)), length=False, rate=rate, burst=first)


def scripted(name, path):
    with open(path + ".log", "a") as log:
        log.write(name + "\n")
    try:
        with open(path + ".status") as f:
            status = int(f.read())
        return Route(b"status %d\n" % status, status)
    except FileNotFoundError:
        pass
    with open(path, "rb") as f:
        return Route(f.read())


def cached(query):
    path = query["path"][0]
    with open(path, "rb") as f:
        body = f.read()
    validators = {}
    if query.get("etag", ["1"])[0] != "0":
        validators["ETag"] = '"%s"' % hashlib.sha256(body).hexdigest()[:16]
    if query.get("lm", ["1"])[0] != "0":
        validators["Last-Modified"] = email.utils.formatdate(os.stat(path).st_mtime, usegmt=True)
    answering = None
    if "log" in query:
        def answering(status, headers, log=query["log"][0]):
            with open(log, "a") as f:
                f.write("%d inm=%s ims=%s\n" % (status, headers.get("If-None-Match") or "-",
                                                headers.get("If-Modified-Since") or "-"))
    return Route(body, headers=validators, answering=answering)


def exit_with_parent():
    # A test program that crashes never kills us: leave as soon as it is gone.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    threading.Thread(target=exit_with_parent, daemon=True).start()
    server = RecordingServer(resolve=route_for)
    print(server.port, flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
