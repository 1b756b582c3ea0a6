"""The Redis launcher of support.py refuses what would let a test, the demo or a benchmark work on
someone else's data, and leaves no redis-server behind when it does."""

import socket

import pytest

from support import RedisServer, port_is_free, redis_command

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
