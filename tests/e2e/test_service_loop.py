"""main() over hours of a fake clock: passes an hour apart from their start, retries of sources
that failed before their channel phase, LAST_PASS, and the systemd notify protocol."""

import contextlib
import json
import logging
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import (GUIDE_BASE, WORK_DIR, FakeClock, PassDone, Route, gzipped, run_on_clock,
                      without_health_records, write_config, xmltv)

GUIDE = xmltv([("c1", "20210501200000 +0000", "20210501210000 +0000", "News"),
               ("c1", "20210501210000 +0000", "20210501220000 +0000", "Late news")]).encode()
CHANNELS = [{"tvgid": "c1", "uid": 1, "id": "one"}]


def costly_channel_service(channel_service, clock, seconds, channels=CHANNELS, answers=None):
    """Every request of the channel list costs `seconds` on the fake clock; `answers` (a list of
    Routes) replaces the first answers."""
    answers = list(answers or [])
    requested_at = []

    def answer():
        requested_at.append(clock.now)
        clock.now += seconds
        if answers:
            return answers.pop(0)
        return Route(json.dumps(channels).encode(), 200, {"Content-Type": "application/json"})

    channel_service.routes["/channels"] = answer
    return requested_at


def failing_first(count, bad, good):
    """A route answering `bad` to the first `count` requests, then `good`."""
    calls = []

    def answer():
        calls.append(1)
        return bad if len(calls) <= count else good

    return answer


def test_passes_start_an_hour_apart_and_keys_are_rewritten_within_their_expiry(
        epg, store, channel_service, guide_server, monkeypatch):
    clock = FakeClock(monkeypatch, start=0.0)
    # Two sources of 500 s each: a loop that slept 3600 s after 1000 s of work would rewrite the
    # keys written at the start of a pass when they were 4600 s old, past their 4000 s expiry.
    started = costly_channel_service(channel_service, clock, 500)
    guide_server.routes["/a.xml"] = Route(GUIDE)
    guide_server.routes["/b.xml"] = Route(GUIDE)
    write_config([GUIDE_BASE + "/a.xml", GUIDE_BASE + "/b.xml"])
    present = []

    def look(seconds):
        present.append(store.get("guide:one") is not None and store.get("guide:1") is not None)
        store.delete("guide:one", "guide:1")  # the next pass must write them again
        if len(clock.sleeps) >= 3:
            raise PassDone()

    clock.on_sleep = look
    with pytest.raises(PassDone):
        epg.main()
    assert clock.sleeps == [2600, 2600, 2600]
    assert started == [0, 500, 3600, 4100, 7200, 7700]
    assert present == [True, True, True]
    # Each source is fetched once per pass.
    assert sorted(guide_server.paths()) == ["/a.xml"] * 3 + ["/b.xml"] * 3


def refuse(status=503):
    return Route(b"<html>busy</html>", status, {"Content-Type": "text/html"})


BAD_JSON = Route(b"<html>restarting</html>", 502, {"Content-Type": "text/html"})


# What the first attempt's failure line says, where the row's fault could be mistaken for another.
FIRST_FAILURE = {
    "channel list of no records": "'int' object is not iterable",
    "compressed more than twice": "is compressed more than twice",
    "full disk": "no space left on the work directory's filesystem",
}


@pytest.mark.parametrize("path, failures, where, sleeps", [
    # Each attempt costs 10 s (the channel list). Retries come 2, 4, 8 and 16 minutes after each
    # failure; the pass then sleeps what is left of its hour.
    ("/g.xml", 0, "download", [3590]),
    ("/g.xml", 1, "download", [120, 3460]),
    ("/g.xml", 2, "download", [120, 240, 3210]),
    ("/g.xml", 9, "download", [120, 240, 480, 960, 1750]),
    ("/g.xml", 2, "channel service", [120, 240, 3210]),
    ("/g.xml.gz", 1, "unpacking", [120, 3460]),
    # JSON, but no list of records: a channel service restarting may answer so.
    ("/g.xml", 1, "channel list of no records", [120, 3460]),
    ("/g.xml.gz", 1, "compressed more than twice", [120, 3460]),
    # The work directory's disk is full for the first attempt's download, not for the retry's.
    ("/g.xml", 1, "full disk", [120, 3460]),
])
def test_a_source_that_fails_before_its_channel_phase_is_retried_within_the_hour(
        epg, store, channel_service, guide_server, capsys, monkeypatch, request, path, failures,
        where, sleeps):
    clock = FakeClock(monkeypatch, start=0.0)
    good = Route(gzipped(GUIDE) if path.endswith(".gz") else GUIDE)
    answers = []
    if where == "download":
        guide_server.routes[path] = failing_first(failures, refuse(), good)
    elif where == "channel service":
        guide_server.routes[path] = good
        answers = [BAD_JSON] * failures
    elif where == "channel list of no records":
        guide_server.routes[path] = good
        answers = [Route(b"7", 200, {"Content-Type": "application/json"})] * failures
    elif where == "compressed more than twice":
        thrice = Route(gzipped(gzipped(gzipped(GUIDE))))
        guide_server.routes[path] = failing_first(failures, thrice, good)
    elif where == "full disk":
        shutil.rmtree("/tmp/kel", ignore_errors=True)
        os.makedirs(WORK_DIR, mode=0o700)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", WORK_DIR],
                       check=True)
        request.addfinalizer(lambda: subprocess.run(["umount", "-l", WORK_DIR], check=True))
        big = Route(xmltv(["<!-- %s -->" % ("x" * 600_000)]).encode())
        guide_server.routes[path] = failing_first(failures, big, good)
    else:
        guide_server.routes[path] = failing_first(failures, Route(b"not gzip at all"), good)
    costly_channel_service(channel_service, clock, 10, answers=answers)
    url = GUIDE_BASE + path
    write_config([url])
    run_on_clock(epg, clock, len(sleeps))
    assert clock.sleeps == sleeps
    out = capsys.readouterr().out.splitlines()
    attempts = min(failures + 1, 5)
    assert out.count(url + ": start") == attempts
    if where in FIRST_FAILURE:
        assert any(FIRST_FAILURE[where] in line for line in out), out
    assert out.count(url + ": finished") == (1 if failures < 5 else 0)
    report = epg.LAST_PASS["sources"][0]
    assert report["attempts"] == attempts
    assert report["outcome"] == ("ok" if failures < 5 else "HTTP status 503 for " + url)
    if failures < 5:
        assert json.loads(store.get("guide:one"))[0]["title"] == "News"


@pytest.mark.parametrize("fault, outcome", [
    # No attempt can turn an int into a URL.
    ("non-string source", "source must be a URL string, not int"),
    # Someone else's symlink in place of the work directory stays until an operator removes it.
    ("work directory a symlink", "/tmp/kel"),
])
def test_a_failure_no_attempt_can_mend_is_not_retried(
        epg, store, channel_service, guide_server, capsys, monkeypatch, fault, outcome):
    clock = FakeClock(monkeypatch, start=0.0)
    costly_channel_service(channel_service, clock, 10)
    guide_server.routes["/g.xml"] = Route(GUIDE)
    shutil.rmtree("/tmp/kel", ignore_errors=True)
    if fault == "non-string source":
        write_config([])
        epg.SOURCES = {5}
        shown = "5"
    else:
        write_config([GUIDE_BASE + "/g.xml"])
        os.makedirs("/tmp/planted", exist_ok=True)
        os.symlink("/tmp/planted", "/tmp/kel")
        shown = GUIDE_BASE + "/g.xml"
    try:
        run_on_clock(epg, clock, 1)
    finally:
        if os.path.islink("/tmp/kel"):
            os.unlink("/tmp/kel")
        shutil.rmtree("/tmp/planted", ignore_errors=True)
    assert clock.sleeps == [3590]  # straight to the next pass
    assert capsys.readouterr().out.splitlines().count(shown + ": start") == 1
    [source] = epg.LAST_PASS["sources"]
    assert source["attempts"] == 1 and outcome in source["outcome"]
    assert guide_server.paths() == []


def test_a_failure_in_the_channel_phase_is_not_retried_and_retries_keep_earlier_guides(
        epg, store, channel_service, guide_server, capsys, monkeypatch):
    clock = FakeClock(monkeypatch, start=0.0)
    costly_channel_service(channel_service, clock, 10, channels=[
        {"tvgid": "c1", "uid": 1, "id": "one"}, {"tvgid": "c2", "uid": 2, "id": "two"}])
    # /first.xml has c1; /second.xml.gz fails its first download, and its retry has no c1 at
    # all: the retry is part of the pass, so it must not wipe c1's guide.
    guide_server.routes["/first.xml"] = Route(GUIDE)
    guide_server.routes["/second.xml.gz"] = failing_first(1, refuse(), Route(gzipped(xmltv(
        [("c2", "20210501200000 +0000", "20210501210000 +0000", "Sport")]).encode())))
    write_config([GUIDE_BASE + "/first.xml", GUIDE_BASE + "/second.xml.gz"])
    run_on_clock(epg, clock, 2)
    assert json.loads(store.get("guide:one"))[0]["title"] == "News"
    assert json.loads(store.get("guide:two"))[0]["title"] == "Sport"
    assert guide_server.paths().count("/first.xml") == 1
    assert guide_server.paths().count("/second.xml.gz") == 2
    capsys.readouterr()

    # Channels that fail (Redis refusing them, here a record without an id) cost only
    # themselves: the source is not fetched again.
    clock.sleeps.clear()
    epg.SOURCES = set()
    costly_channel_service(channel_service, clock, 10, channels=[{"tvgid": "c1", "uid": 1}])
    write_config([GUIDE_BASE + "/first.xml"])
    run_on_clock(epg, clock, 1)
    assert clock.sleeps == [3590]  # straight to the next pass
    [source] = epg.LAST_PASS["sources"]
    assert (source["outcome"], source["attempts"], source["failed_channels"]) == ("ok", 1, ["1"])


@contextlib.contextmanager
def trickling_server(port, size, pieces, pause, sized=True):
    """An HTTP server on loopback that sends a body of `size` bytes in `pieces` pieces, `pause`
    seconds apart, with its Content-Length when `sized`, else up to the end of the connection. It
    waits on its own (the tests' fake clock stands in for time.sleep)."""
    stop = threading.Event()
    listener = socket.create_server(("127.0.0.1", port))

    def serve():
        while not stop.is_set():
            listener.settimeout(0.1)
            try:
                connection, _ = listener.accept()
            except OSError:
                continue
            with connection:
                connection.settimeout(None)
                connection.recv(65536)
                length = b"Content-Length: %d\r\n" % size if sized else b"Connection: close\r\n"
                connection.sendall(b"HTTP/1.1 200 OK\r\n" + length + b"\r\n")
                try:
                    for _ in range(pieces):
                        if stop.wait(pause):
                            break
                        connection.sendall(b" " * (size // pieces))
                except OSError:  # the client gave up
                    pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()
        listener.close()


@pytest.mark.parametrize("sized", [True, False])
def test_a_download_has_its_minute_from_its_own_start_after_a_slow_channel_list(
        epg, store, channel_service, guide_server, capsys, monkeypatch, sized):
    clock = FakeClock(monkeypatch, start=0.0)
    # Two sources never measured: the first may take 3540 s less an equal share (1770 s) for the
    # second. Its channel list costs 1768 s of the host's clock, which leaves 2 s of that share
    # when its download starts; the guide trickles in over 3 s, within the minute every download
    # is given from its own start.
    costly_channel_service(channel_service, clock, 1768)
    slow, fast = "http://127.0.0.1:8001/slow.xml", GUIDE_BASE + "/fast.xml"
    guide_server.routes["/fast.xml"] = Route(GUIDE)
    write_config([slow, fast])
    with trickling_server(8001, 1_000_000, pieces=10, pause=0.3, sized=sized):
        run_on_clock(epg, clock, 1)
    out = capsys.readouterr().out.splitlines()
    assert not any("stopped after" in line for line in out), out
    assert slow + ": finished" in out and fast + ": finished" in out
    assert json.loads(store.get("guide:one"))[0]["title"] == "News"
    assert clock.sleeps == [3600 - 2 * 1768]
    slow_report, fast_report = epg.LAST_PASS["sources"]
    assert (slow_report["outcome"], slow_report["bytes"]) == ("ok", 1_000_000)
    assert fast_report["outcome"] == "ok"
    with open(WORK_DIR + "guide.xml", "rb") as f:
        assert f.read() == GUIDE  # the fast source's, after the slow one's


def test_last_pass_reports_every_source_and_adds_nothing_to_the_output(
        epg, store, channel_service, guide_server, capsys, caplog, monkeypatch):
    import logging
    caplog.set_level(logging.INFO)
    clock = FakeClock(monkeypatch, start=0.0)
    costly_channel_service(channel_service, clock, 7, channels=[
        {"tvgid": "c1", "uid": 1, "id": "one"}, {"tvgid": "nothing", "uid": 2, "id": "two"},
        {"tvgid": "c1", "uid": 3}])
    guide_server.routes["/g.xml"] = Route(GUIDE)
    secret = "http://user:secret@127.0.0.1:%d/missing.xml" % 8000
    write_config([GUIDE_BASE + "/g.xml", secret])
    run_on_clock(epg, clock, 1)  # up to the first retry wait
    report = epg.LAST_PASS
    by_source = {s["source"]: s for s in report["sources"]}
    masked = "http://user:***@127.0.0.1:8000/missing.xml"
    assert set(by_source) == {GUIDE_BASE + "/g.xml", masked}
    good = by_source[GUIDE_BASE + "/g.xml"]
    assert {k: good[k] for k in (
        "source", "outcome", "attempts", "bytes", "channels_stored", "channels_empty",
        "channels_failed", "failed_channels", "programmes", "seconds", "channels_held")} == {
        "source": GUIDE_BASE + "/g.xml", "outcome": "ok", "attempts": 1, "bytes": len(GUIDE),
        "channels_stored": 1, "channels_empty": 1, "channels_failed": 1,
        "failed_channels": ["3"], "programmes": 2, "seconds": 7.0, "channels_held": 0}
    failed = by_source[masked]
    assert failed["outcome"] == "HTTP status 404 for " + masked
    assert (failed["bytes"], failed["channels_stored"], failed["seconds"]) == (0, 0, 7.0)
    assert (report["pass"], report["seconds"], report["sources_ok"]) == (1, 14.0, 1)
    assert (report["channels_stored"], report["programmes"], report["bytes"]) == (1, 2, len(GUIDE))
    assert "secret" not in json.dumps(report)
    out = capsys.readouterr().out
    assert "pass" not in out and "LAST" not in out
    started, sources, stale = [m for m in caplog.messages if not m.startswith("programme found")]
    assert started == "EPG for Tavora started" and sources.startswith("sources: {")
    # GUIDE's programmes of May 2021 have ended.
    assert stale.startswith(GUIDE_BASE + "/g.xml is stale: its latest programme ended ")


class NotifySocket:
    """The datagram socket systemd listens on, as NOTIFY_SOCKET names it."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.setblocking(False)

    def received(self):
        """The datagrams that arrived since the last call."""
        messages = []
        while True:
            try:
                messages.append(self.sock.recv(65536).decode())
            except BlockingIOError:
                return messages


@pytest.fixture
def notify_socket(tmp_path, monkeypatch):
    path = str(tmp_path / "notify")
    listener = NotifySocket(path)
    monkeypatch.setenv("NOTIFY_SOCKET", path)
    monkeypatch.delenv("WATCHDOG_USEC", raising=False)
    monkeypatch.delenv("WATCHDOG_PID", raising=False)
    yield listener
    listener.sock.close()


def test_systemd_hears_ready_and_status(epg, store, channel_service, guide_server, notify_socket,
                                        monkeypatch):
    clock = FakeClock(monkeypatch, start=0.0)
    costly_channel_service(channel_service, clock, 20)
    guide_server.routes["/g.xml"] = Route(GUIDE)
    secret = "http://user:secret@127.0.0.1:8000/missing.xml"
    write_config([GUIDE_BASE + "/g.xml", secret])
    before_sleep = []

    def listen(seconds):
        before_sleep.append(notify_socket.received())
        if len(before_sleep) == 2:
            raise PassDone()

    clock.on_sleep = listen
    with pytest.raises(PassDone):
        epg.main()
    first, second = before_sleep
    # No WATCHDOG=1 without WATCHDOG_USEC: the unit has no watchdog.
    assert first == ["READY=1\nSTATUS=configured with 2 sources, first pass starting",
                     # GUIDE's programmes of May 2021 have ended: no channel has a current
                     # guide, and the source that stored them is stale.
                     "STATUS=pass 1: 1/2 sources ok, 0/1 channels with a guide; stale: %s; "
                     "http://user:***@127.0.0.1:8000/missing.xml failed: HTTP status 404 for "
                     % (GUIDE_BASE + "/g.xml") +
                     "http://user:***@127.0.0.1:8000/missing.xml"]
    # The retry of the missing guide, 120 s after its failure 40 s into the pass: the sources
    # come in the order of the file.
    assert clock.sleeps[0] == 120
    # After the retry, its status before the next wait.
    assert len(second) == 1 and second[0].startswith("STATUS=pass 1: 1/2 sources ok")
    assert "secret" not in "".join(first + second)


def test_the_watchdog_is_fed_in_the_sleep_and_not_while_the_main_thread_is_stuck(
        epg, store, channel_service, guide_server, notify_socket, monkeypatch):
    # A watchdog of 0.2 s for this process: pings every 0.1 s of real time while fresh.
    monkeypatch.setenv("WATCHDOG_USEC", "200000")
    monkeypatch.setenv("WATCHDOG_PID", str(os.getpid()))
    clock = FakeClock(monkeypatch, start=0.0)
    channel_service.serve(CHANNELS)
    guide_server.routes["/g.xml"] = Route(GUIDE)
    write_config([GUIDE_BASE + "/g.xml"])
    seen = {}

    def pings_while(wait):
        notify_socket.received()
        threading.Event().wait(wait)  # real time; time.sleep is the fake clock's
        return notify_socket.received().count("WATCHDOG=1")

    class StuckHandler(logging.Handler):
        """Holds the main thread inside its first record, as a hung log handler would."""

        def emit(self, record):
            if "stuck" not in seen:
                threading.Event().wait(0.4)  # past the interval, and the last ping on its way
                seen["stuck"] = pings_while(0.6)

    def asleep(seconds):
        seen["asleep"] = pings_while(1.0)
        raise PassDone()

    handler = StuckHandler()
    logging.getLogger().addHandler(handler)
    try:
        clock.on_sleep = asleep
        with pytest.raises(PassDone):
            epg.main()
    finally:
        logging.getLogger().removeHandler(handler)
    assert seen["stuck"] == 0, seen
    assert seen["asleep"] >= 3, seen
    # The thread is gone with main(): nothing more arrives.
    notify_socket.received()
    threading.Event().wait(0.3)
    assert "WATCHDOG=1" not in notify_socket.received()


def test_without_notify_socket_nothing_is_sent(epg, store, channel_service, monkeypatch):
    monkeypatch.delenv("NOTIFY_SOCKET", raising=False)
    clock = FakeClock(monkeypatch, start=0.0)
    write_config([])
    run_on_clock(epg, clock, 2)
    assert clock.sleeps == [3600, 3600]
    assert epg.LAST_PASS["pass"] == 2 and epg.LAST_PASS["sources"] == []


SERVICE = "import sys, epg_launcher; sys.exit(epg_launcher.run())"


def full_queue(path):
    """A datagram socket that is never read, its queue already full: a stuck manager."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(path)
    sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sender.setblocking(False)
    try:
        while True:
            sender.sendto(b"WATCHDOG=1", path)
    except BlockingIOError:
        pass
    sender.close()
    return listener


def stream_socket(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    return listener


@pytest.mark.parametrize("make_socket, reason", [
    (full_queue, "its queue is full"),
    (None, "No such file or directory"),
    (stream_socket, "Protocol wrong type for socket"),
], ids=["queue full", "missing", "stream socket"])
def test_a_notify_socket_that_takes_nothing_never_holds_the_service_up(
        store, channel_service, guide_server, tmp_path, make_socket, reason):
    channel_service.serve(CHANNELS)
    guide_server.routes["/g.xml"] = Route(GUIDE)
    write_config([GUIDE_BASE + "/g.xml"])
    path = str(tmp_path / "notify")
    listener = make_socket(path) if make_socket else None
    process = subprocess.Popen([sys.executable, "-c", SERVICE], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, NOTIFY_SOCKET=path))
    try:
        deadline = time.monotonic() + 30
        while store.get("guide:one") is None:
            assert process.poll() is None and time.monotonic() < deadline, "no pass finished"
            time.sleep(0.05)
        time.sleep(0.3)  # into the hour's sleep, after the pass's STATUS and WATCHDOG
        assert process.poll() is None
        interrupted = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=10)
        elapsed = time.monotonic() - interrupted
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
        if listener is not None:
            listener.close()
    assert process.returncode == 130, err
    assert elapsed < 1.0
    assert GUIDE_BASE + "/g.xml: finished" in out.splitlines()
    # READY, WATCHDOG, STATUS and WATCHDOG were all lost: one warning says so, for the first.
    warnings = without_health_records(
        line for line in err.splitlines() if line.startswith("WARNING:"))
    assert warnings == [
        "WARNING:root:cannot notify the service manager through NOTIFY_SOCKET=%s: %s (the message "
        "is dropped; later ones that fail are dropped without a warning)" % (path, reason)], err


def test_a_status_built_from_a_long_non_ascii_error_is_valid_utf8(
        epg, store, channel_service, guide_server, notify_socket, tmp_path, monkeypatch):
    # gzip's complaint in Greek, and a byte that is not UTF-8 at all.
    message = ("gzip: " + "\u03b1\u03b2\u03b3 " * 150).encode() + b"\xff\n"
    program = tmp_path / "gzip"
    program.write_text("#!/bin/sh\nprintf '%s' >&2\nexit 1\n"
                       % "".join("\\%03o" % b for b in message))
    program.chmod(0o755)
    monkeypatch.setenv("PATH", "%s:%s" % (tmp_path, os.environ["PATH"]))
    guide_server.routes["/g.xml.gz"] = Route(gzipped(GUIDE))
    write_config([GUIDE_BASE + "/g.xml.gz"])
    clock = FakeClock(monkeypatch, start=0.0)
    statuses = []

    def listen(seconds):
        # Raw datagrams: systemd ignores a STATUS that is not UTF-8.
        while True:
            try:
                datagram = notify_socket.sock.recv(65536)
            except BlockingIOError:
                break
            if datagram.startswith(b"STATUS=pass"):
                statuses.append(datagram)
        raise PassDone()

    clock.on_sleep = listen
    with pytest.raises(PassDone):
        epg.main()
    [status] = statuses
    text = status.decode("utf-8")  # strict
    assert text.startswith("STATUS=pass 1: 0/1 sources ok, 0/0 channels with a guide; "
                           "%s/g.xml.gz failed: Command 'gzip -fdk guide.xml.gz' returned "
                           "non-zero exit status 1: gzip: \u03b1\u03b2\u03b3 " % GUIDE_BASE)
    assert text.endswith("...") and len(status) < 500


def epg_command(*args, env=None):
    """The console script in a fresh interpreter, with the module under test."""
    code = "import sys, epg_launcher; sys.exit(epg_launcher.run())"
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=60, env=env)


def test_every_start_visits_the_sources_in_the_order_of_the_file(
        store, channel_service, guide_server, tmp_path):
    shutil.rmtree("/tmp/kel", ignore_errors=True)
    channel_service.serve(CHANNELS)
    for name in ("a", "b", "c", "d"):
        guide_server.routes["/%s.xml" % name] = Route(GUIDE)
    url = GUIDE_BASE + "/%s.xml"
    # Repeated and excluded entries in the file: the first occurrence of each counts.
    write_config([url % "d", url % "gone1", url % "a", url % "d",
                  "http://xmltv.example-provider.net/x.xml", url % "gone2", url % "c",
                  url % "b"])
    order = [url % n for n in ("d", "gone1", "a", "gone2", "c", "b")]
    seen = []
    for seed in ("0", "1", "2", "3", "4", "5"):
        notify = NotifySocket(str(tmp_path / ("notify" + seed)))
        env = dict(os.environ, PYTHONHASHSEED=seed, NOTIFY_SOCKET=notify.sock.getsockname())
        once = epg_command("--once", env=env)
        check = epg_command("--check", env=env)
        [status] = [m for m in notify.received() if m.startswith("STATUS=pass")]
        notify.sock.close()
        seen.append((once.stdout, check.stdout, status))
        started = [line[:-len(": start")] for line in once.stdout.splitlines()
                   if line.endswith(": start")]
        assert started == order, seed
        table = once.stdout.splitlines()
        header = table.index(next(line for line in table if line.startswith("source ")))
        assert [row.split()[0] for row in table[header + 1:header + 7]] == order
        checked = [line for line in check.stdout.splitlines() if GUIDE_BASE in line]
        assert [next(u for u in order if u in line) for line in checked] == order
        assert status.index("/gone1.xml failed") < status.index("/gone2.xml failed")
    # Byte for byte the same output at every start, times aside.
    assert len({re.sub(r"[0-9.]+ s\b", "T", once) for once, _, _ in seen}) == 1
    assert len({check for _, check, _ in seen}) == 1
    assert len({re.sub(r"[0-9]+ s\b", "T", status) for _, _, status in seen}) == 1


def test_a_url_the_host_adds_to_sources_is_visited_and_checked_after_the_files(
        epg, store, channel_service, guide_server, capsys, monkeypatch):
    clock = FakeClock(monkeypatch, start=0.0)
    costly_channel_service(channel_service, clock, 10,
                           channels=CHANNELS + [{"tvgid": "c2", "uid": 2, "id": "two"}])
    in_file, added = GUIDE_BASE + "/in-file.xml", GUIDE_BASE + "/added.xml"
    guide_server.routes["/in-file.xml"] = Route(GUIDE)
    guide_server.routes["/added.xml"] = Route(
        xmltv([("c2", "20210501200000 +0000", "20210501210000 +0000", "Sport")]).encode())
    write_config([in_file])
    epg.SOURCES.add(added)  # the host's own, beside epg.yml's
    run_on_clock(epg, clock, 1)
    out = capsys.readouterr().out.splitlines()
    assert [line for line in out if line.endswith(": start")] == [in_file + ": start",
                                                                 added + ": start"]
    assert [s["source"] for s in epg.LAST_PASS["sources"]] == [in_file, added]
    assert json.loads(store.get("guide:two"))[0]["title"] == "Sport"
    assert epg._check() is True
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].endswith(", 2 sources")
    assert lines[-2:] == ["ok    source %s: answered with a 2xx status, headers only" % url
                          for url in (in_file, added)]
