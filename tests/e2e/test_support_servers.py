"""The servers of support.py: the Redis launcher refuses what would let a test, the demo or a
benchmark work on someone else's data, and leaves no redis-server behind when it does; the
recording HTTP server, which the retrieval unit tests start too, answers conditional requests as
a web server does."""

import http.client
import socket

import pytest

from support import RecordingServer, RedisServer, Route, port_is_free, redis_command

PORT = 6391
PASSWORD = "launcher-pw"


def saved_database(directory):
    """directory holding a dump.rdb with one key, which redis-server loads when it starts there."""
    with RedisServer(str(directory), PASSWORD, PORT):
        assert redis_command(PORT, PASSWORD, "SET", "left", "over") == "OK"
        assert redis_command(PORT, PASSWORD, "SAVE") == "OK"


def taken_port(directory):
    listener = socket.socket()
    listener.bind(("127.0.0.1", PORT))
    listener.listen(1)
    return listener


@pytest.mark.parametrize("prepare, message", [
    (saved_database, "holds data: db0:keys=1"),
    (taken_port, "127.0.0.1:%d is already in use" % PORT),
], ids=["database with a key", "port already taken"])
def test_the_launcher_refuses_and_stops(tmp_path, prepare, message):
    held = prepare(tmp_path)
    try:
        server = RedisServer(str(tmp_path), PASSWORD, PORT)
        with pytest.raises(RuntimeError, match=message):
            server.start()
        assert server.process is None
    finally:
        if held is not None:
            held.close()
    assert port_is_free(PORT)


def test_an_empty_database_starts_and_the_server_is_gone_after(tmp_path):
    with RedisServer(str(tmp_path), PASSWORD, PORT) as server:
        process = server.process
        assert redis_command(PORT, PASSWORD, "DBSIZE") == 0
        with pytest.raises(RuntimeError, match="NOAUTH|WRONGPASS"):
            redis_command(PORT, "not-the-password", "DBSIZE")
    assert process.poll() is not None and port_is_free(PORT)


ETAG, MODIFIED, OTHER_DATE = '"v1"', "Sat, 01 May 2021 20:00:00 GMT", "Sun, 02 May 2021 20:00:00 GMT"


@pytest.mark.parametrize("validators, request_headers, status", [
    ({"ETag": ETAG, "Last-Modified": MODIFIED}, {}, 200),
    ({"ETag": ETAG, "Last-Modified": MODIFIED}, {"If-None-Match": ETAG}, 304),
    ({"ETag": ETAG, "Last-Modified": MODIFIED}, {"If-None-Match": '"v0"'}, 200),
    # If-None-Match decides when present, whatever If-Modified-Since says.
    ({"ETag": ETAG, "Last-Modified": MODIFIED},
     {"If-None-Match": '"v0"', "If-Modified-Since": MODIFIED}, 200),
    ({"ETag": ETAG, "Last-Modified": MODIFIED}, {"If-Modified-Since": MODIFIED}, 304),
    ({"ETag": ETAG, "Last-Modified": MODIFIED}, {"If-Modified-Since": OTHER_DATE}, 200),
    ({"Last-Modified": MODIFIED}, {"If-None-Match": ETAG}, 200),
    ({"ETag": ETAG}, {"If-Modified-Since": MODIFIED}, 200),
    ({}, {"If-None-Match": ETAG, "If-Modified-Since": MODIFIED}, 200),
], ids=["unconditional", "etag matches", "etag differs", "etag decides over the date",
        "date matches", "date differs", "no etag to match", "no date to match", "no validators"])
def test_the_recording_server_answers_conditional_requests(validators, request_headers, status):
    seen = []
    route = Route(b"body", headers=validators, answering=lambda s, h: seen.append(s))
    with RecordingServer(routes={"/g.xml": route}) as server:
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        connection.request("GET", "/g.xml", headers=request_headers)
        answer = connection.getresponse()
        body = answer.read()
        connection.close()
    assert (answer.status, body, seen, server.statuses) == (
        status, b"body" if status == 200 else b"", [status], [status])
    for name, value in validators.items():
        assert answer.getheader(name) == value


def test_the_recording_server_resolves_unrouted_paths_and_may_leave_the_length_out():
    def resolve(path, headers):
        if path.startswith("/echo?"):
            return Route(headers["X-Say"].encode() + path[6:].encode(), length=False)
        return None

    with RecordingServer(routes={"/fixed": Route(b"fixed")}, resolve=resolve) as server:
        answers = []
        for path in ("/fixed", "/echo?more", "/elsewhere"):
            connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
            connection.request("GET", path, headers={"X-Say": "hello "})
            answer = connection.getresponse()
            answers.append((answer.status, answer.getheader("Content-Length"), answer.read()))
            connection.close()
    assert answers == [(200, "5", b"fixed"), (200, None, b"hello more"),
                       (404, "22", b"<html>not found</html>")]
