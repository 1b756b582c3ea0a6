"""Faults of Redis and of the service's own inputs, injected for real: a restarted or silent
redis-server, Ctrl-C while waiting for Redis, a huge channel list, configuration bytes that are
not UTF-8."""

import errno
import gzip
import http.server
import io
import json
import os
import signal
import socket
import subprocess
import sys
import tarfile
import textwrap
import threading
import time

import pytest
import redis

from conftest import (CONF_DIR, GUIDE_BASE, REDIS_PASSWORD, WORK_DIR, PassDone, Route,
                      run_passes, write_config, xmltv)

GUIDE_XML = xmltv([("ch%d.example" % i, "20210501200000 +0000", "20210501210000 +0000",
                    "Show %d" % i) for i in range(3)]).encode()
CHANNELS = [{"tvgid": "ch%d.example" % i, "uid": 100 + i, "id": "ch%d" % i} for i in range(3)]


def stored_guides():
    client = redis.Redis(host="127.0.0.1", port=6378, password=REDIS_PASSWORD,
                         decode_responses=True)
    try:
        return {key: json.loads(client.get(key)) for key in client.keys("guide:*")}
    finally:
        client.close()


class SilentRedis:
    """Accepts every connection and never answers: a Redis that hangs."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.accepted = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(conn)
            self.accepted.set()

    def close(self):
        # shutdown() wakes the thread blocked in accept(); closing the socket under it would
        # leave the listener alive in the kernel and its descriptor number free for the next
        # test's sockets while the thread still uses it.
        self.listener.shutdown(socket.SHUT_RDWR)
        self.thread.join()
        self.listener.close()
        for conn in self.connections:
            conn.close()


@pytest.fixture
def silent_redis():
    server = SilentRedis()
    yield server
    server.close()


def _restart(redis_server):
    redis_server.stop()
    redis_server.start()


def _fresh_client():
    return redis.Redis(host="127.0.0.1", port=6378, password=REDIS_PASSWORD)


def _kill_clients(redis_server):
    client = _fresh_client()
    client.client_kill_filter(_type="normal", skipme=True)
    # The keys survive a killed connection: only the second pass can prove anything.
    client.flushall()
    client.close()


# What happens to the service's Redis connection while it sleeps between two passes.
@pytest.mark.parametrize("between_passes", [_restart, _kill_clients],
                         ids=["redis-server restarted", "connection closed by the server"])
def test_the_pass_after_a_lost_connection_stores_every_channel(
        epg, store, redis_server, channel_service, guide_server, capsys, monkeypatch,
        between_passes):
    guide_server.routes["/g.xml"] = Route(GUIDE_XML)
    channel_service.serve(CHANNELS)
    write_config([GUIDE_BASE + "/g.xml"])
    sleeps = []
    real_sleep = time.sleep

    def sleep_between_passes(seconds):
        if seconds < 60:  # restarting redis-server waits for its port; main never sleeps < 60 s
            return real_sleep(seconds)
        sleeps.append(seconds)
        if len(sleeps) == 2:
            raise PassDone()
        assert len(stored_guides()) == 6
        between_passes(redis_server)
        assert stored_guides() == {}

    monkeypatch.setattr(time, "sleep", sleep_between_passes)
    with pytest.raises(PassDone):
        epg.main()
    out = capsys.readouterr().out
    assert "fail getting EPG" not in out
    assert out.count("/g.xml: finished") == 2
    guides = stored_guides()
    assert sorted(guides) == sorted(["guide:%d" % (100 + i) for i in range(3)] +
                                    ["guide:ch%d" % i for i in range(3)])
    assert guides["guide:ch1"][0]["title"] == "Show 1"


def test_a_silent_redis_costs_one_reply_timeout_per_source(
        epg, guide_server, silent_redis, capsys):
    guide_server.routes["/g.xml"] = Route(GUIDE_XML)
    channels = [{"tvgid": "ch%d.example" % (i % 3), "uid": i, "id": "id%d" % i}
                for i in range(300)]
    epg.GBROKER = epg.StoreClient(port=silent_redis.port, password=REDIS_PASSWORD,
                                  reply_timeout=0.5)
    start = time.monotonic()
    epg.load_epg(channels, GUIDE_BASE + "/g.xml")
    elapsed = time.monotonic() - start
    lines = capsys.readouterr().out.splitlines()
    error = "Redis at 127.0.0.1:%d: no reply to AUTH within 500 ms" % silent_redis.port
    assert lines == [line for i in range(300)
                         for line in (error, "fail getting EPG for: id%d" % i)]
    assert 0.5 <= elapsed < 3
    assert len(silent_redis.connections) == 1  # the later channels did not even reconnect


CTRL_C_SCRIPT = textwrap.dedent("""
    import sys
    import epg
    epg.GBROKER = epg.StoreClient(port=int(sys.argv[1]), password="pw")  # the 30 s default
    epg.load_epg([{"tvgid": "ch0.example", "uid": 1, "id": "one"}], sys.argv[2])
""")


def test_ctrl_c_while_waiting_for_redis_is_prompt(epg, guide_server, silent_redis):
    guide_server.routes["/g.xml"] = Route(GUIDE_XML)
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_SCRIPT, str(silent_redis.port),
                              GUIDE_BASE + "/g.xml"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        assert silent_redis.accepted.wait(20), "the child never connected"
        time.sleep(0.3)  # well inside the wait for the AUTH reply
        start = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=10)
        elapsed = time.monotonic() - start
    finally:
        child.kill()
        child.wait()
    assert child.returncode == -signal.SIGINT  # Python re-raises an uncaught Ctrl-C
    assert err.decode().rstrip().endswith("KeyboardInterrupt")
    assert elapsed < 1.5


class StreamingChannelService:
    """The channel service answering with `size` bytes of a JSON list, with or without a
    Content-Length, and recording how many bytes it managed to send."""

    def __init__(self, size, announce):
        owner = self
        self.sent = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                if announce:
                    self.send_header("Content-Length", str(size))
                self.end_headers()
                # About 150 bytes a channel, as the real service sends.
                record = b'{"tvgid": "", "uid": 123456, "id": "channel", "name": "%s"}, ' % (
                    b"n" * 90)
                chunk = record * (65536 // len(record))
                last = record[:-2]
                try:
                    self.wfile.write(b"[")
                    owner.sent = 1
                    while owner.sent + len(chunk) + len(last) + 1 <= size:
                        self.wfile.write(chunk)
                        owner.sent += len(chunk)
                    self.wfile.write(last + b" " * (size - owner.sent - len(last) - 1) + b"]")
                    owner.sent = size
                except OSError:
                    pass  # the client gave up

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 5000), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


ONE_PASS_SCRIPT = textwrap.dedent("""
    import resource, time, epg

    class PassDone(Exception):
        pass

    def stop(seconds):
        raise PassDone()

    time.sleep = stop
    try:
        epg.main()
    except PassDone:
        pass
    print("peak-rss-kib", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, flush=True)
""")


@pytest.mark.parametrize("announce", [True, False], ids=["with Content-Length",
                                                         "streamed without a length"])
def test_a_huge_channel_list_is_refused_in_bounded_memory(epg, store, guide_server, announce):
    guide_server.routes["/g.xml"] = Route(GUIDE_XML)
    write_config([GUIDE_BASE + "/g.xml"])
    service = StreamingChannelService(200 * 1000 * 1000, announce)
    try:
        result = subprocess.run([sys.executable, "-c", ONE_PASS_SCRIPT], capture_output=True,
                                timeout=60)
    finally:
        service.close()
    lines = result.stdout.decode().splitlines()
    assert lines[:2] == [
        GUIDE_BASE + "/g.xml: start",
        "response from http://127.0.0.1:5000/channels exceeds 64 MiB"]
    assert lines[2].startswith("peak-rss-kib ")
    peak_mib = int(lines[2].split()[1]) / 1024
    print("peak RSS %.0f MiB, %d bytes sent" % (peak_mib, service.sent))
    assert peak_mib < 200, "peak RSS %.0f MiB" % peak_mib
    if announce:
        assert service.sent < 32 << 20  # refused on its Content-Length, not read
    else:
        assert service.sent < 80 << 20  # cut off soon after 64 MiB
    assert store.keys("*") == []


@pytest.mark.parametrize("broker, guide, message", [
    (b"b8_pass: caf\xe9\n", b"sources: []\n",
     "broker.yml: the value of 'b8_pass' is not valid UTF-8 (line 1, column 13)"),
    (b"b8_pass: pw\nn\xf6te: 1\n", b"sources: []\n",
     "broker.yml: key 'n\\xf6te' is not valid UTF-8 (line 2, column 2)"),
    (b"b8_pass: pw\n", b"sources:\n  - http://a.example/\n  - http://b.example/\xff.xml\n",
     "epg.yml: the value of 'sources' is not valid UTF-8 (line 3, column 22)"),
    (b"b8_pass: pw\n", b"sources: []\nsour\xc3es: []\n",
     "epg.yml: key 'sour\\xc3es' is not valid UTF-8 (line 2, column 5)"),
    (b"b8_pass: pw\n", b"# \xe9dited by hand\nsources: []\n",
     "epg.yml: the text is not valid UTF-8 (line 1, column 3)"),
], ids=["broker value", "broker key", "guide value", "guide key", "guide comment"])
def test_configuration_that_is_not_utf8_names_the_file_and_key(epg, broker, guide, message):
    os.makedirs(CONF_DIR, exist_ok=True)
    for name, data in (("broker.yml", broker), ("epg.yml", guide)):
        with open(CONF_DIR + name, "wb") as f:
            f.write(data)
    with pytest.raises(epg.ConfigError) as failure:
        epg.main()
    assert str(failure.value) == CONF_DIR + message
    assert epg.SOURCES == set()


def fake_program(directory, name, stderr_bytes, status):
    """An executable `name` in directory that writes stderr_bytes to standard error and exits."""
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nprintf '%s' >&2\nexit %d\n"
                % ("".join("\\%03o" % b for b in stderr_bytes), status))
    os.chmod(path, 0o755)


# Native text that is not UTF-8 (what a program says, an archive member's name) must reach the
# host as the error it is, never as a UnicodeDecodeError.
def test_a_program_whose_stderr_is_not_utf8_raises_its_own_error(
        epg, store, guide_server, tmp_path, monkeypatch, capsys):
    fake_program(str(tmp_path), "gzip", b"gzip: guide.xml.gz: caf\xe9 \xff\xfe broken\n", 1)
    monkeypatch.setenv("PATH", "%s:%s" % (tmp_path, os.environ["PATH"]))
    guide_server.routes["/g.xml.gz"] = Route(gzip.compress(GUIDE_XML))
    with pytest.raises(epg.CommandError) as failure:
        epg.load_epg([], GUIDE_BASE + "/g.xml.gz")
    assert str(failure.value) == ("Command 'gzip -fdk guide.xml.gz' returned non-zero exit status "
                                  "1: gzip: guide.xml.gz: caf\\xe9 \\xff\\xfe broken")


# epg.CommandError words how the program ended as subprocess.CalledProcessError does, with the
# program's reason after a colon, or a full stop when it said nothing.
@pytest.mark.parametrize("script, text", [
    ("exit 3", "returned non-zero exit status 3."),
    ("kill -KILL $$", "died with signal 9."),
    ("echo 'gzip: out of luck' >&2; kill -TERM $$", "died with signal 15: gzip: out of luck"),
])
def test_a_failed_program_is_worded_as_python_words_it(
        epg, store, guide_server, tmp_path, monkeypatch, script, text):
    path = tmp_path / "gzip"
    path.write_text("#!/bin/sh\n%s\n" % script)
    path.chmod(0o755)
    monkeypatch.setenv("PATH", "%s:%s" % (tmp_path, os.environ["PATH"]))
    guide_server.routes["/g.xml.gz"] = Route(gzip.compress(GUIDE_XML))
    with pytest.raises(epg.CommandError) as failure:
        epg.load_epg([], GUIDE_BASE + "/g.xml.gz")
    assert str(failure.value) == "Command 'gzip -fdk guide.xml.gz' " + text


def test_a_member_name_that_is_not_utf8_reaches_python_as_an_os_error(
        epg, store, guide_server, request, capsys):
    # d/ in the work directory is another filesystem: moving the member there fails with EXDEV,
    # an OSError naming the member.
    os.makedirs(WORK_DIR + "d", mode=0o700)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", WORK_DIR + "d"],
                   check=True)
    request.addfinalizer(lambda: subprocess.run(["umount", "-l", WORK_DIR + "d"], check=True))
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.GNU_FORMAT,
                      encoding="utf-8", errors="surrogateescape") as tar:
        info = tarfile.TarInfo("d/caf\udce9.xml")  # the bytes caf\xe9.xml
        info.size = len(GUIDE_XML)
        tar.addfile(info, io.BytesIO(GUIDE_XML))
    guide_server.routes["/all.tar.gz"] = Route(buffer.getvalue())
    with pytest.raises(OSError) as failure:
        epg.load_epg([], GUIDE_BASE + "/all.tar.gz")
    assert failure.value.errno == errno.EXDEV
    # As os.fsdecode gives it, so that it names the same file when handed back to os.
    assert failure.value.filename == "d/caf\udce9.xml"
    assert os.fsencode(failure.value.filename) == b"d/caf\xe9.xml"
    assert str(failure.value) == "[Errno 18] Invalid cross-device link: 'd/caf\\udce9.xml'"


def test_a_failure_line_cut_for_length_ends_on_a_whole_character(epg, store, guide_server,
                                                                 capsys):
    guide_server.routes["/g.xml"] = Route(GUIDE_XML)
    epg.GBROKER = epg.StoreClient(password=REDIS_PASSWORD)
    epg.load_epg([["\u00e9" * 60]], GUIDE_BASE + "/g.xml")
    assert capsys.readouterr().out.splitlines() == [
        "channel record is not a mapping: ['" + "\u00e9" * 37 + "...",
        "fail getting EPG for: None"]
