"""main() over hours of a fake clock: passes an hour apart from their start, retries of sources
that failed before their channel phase, LAST_PASS, and the systemd notify protocol."""

import json
import logging
import os
import socket
import threading

import pytest

from conftest import (GUIDE_BASE, FakeClock, PassDone, Route, gzipped, write_config, xmltv)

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


def run_main(epg, clock, sleeps):
    def stop(seconds):
        if len(clock.sleeps) >= sleeps:
            raise PassDone()

    clock.on_sleep = stop
    with pytest.raises(PassDone):
        epg.main()


def test_passes_start_an_hour_apart_and_keys_are_rewritten_within_their_expiry(
        epg, store, channel_service, guide_server, monkeypatch):
    clock = FakeClock(monkeypatch, start=0.0)
    # Two sources of 500 s each: the old loop slept 3600 s after 1000 s of work, so keys written
    # at the start of a pass were 4600 s old when the next pass rewrote them.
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


@pytest.mark.parametrize("path, failures, where, sleeps", [
    # Each attempt costs 10 s (the channel list). Retries come 2, 4, 8 and 16 minutes after each
    # failure; the pass then sleeps what is left of its hour.
    ("/g.xml", 0, "download", [3590]),
    ("/g.xml", 1, "download", [120, 3460]),
    ("/g.xml", 2, "download", [120, 240, 3210]),
    ("/g.xml", 9, "download", [120, 240, 480, 960, 1750]),
    ("/g.xml", 2, "channel service", [120, 240, 3210]),
    ("/g.xml.gz", 1, "unpacking", [120, 3460]),
])
def test_a_source_that_fails_before_its_channel_phase_is_retried_within_the_hour(
        epg, store, channel_service, guide_server, capsys, monkeypatch, path, failures, where,
        sleeps):
    clock = FakeClock(monkeypatch, start=0.0)
    good = Route(gzipped(GUIDE) if path.endswith(".gz") else GUIDE)
    answers = []
    if where == "download":
        guide_server.routes[path] = failing_first(failures, refuse(), good)
    elif where == "channel service":
        guide_server.routes[path] = good
        answers = [BAD_JSON] * failures
    else:
        guide_server.routes[path] = failing_first(failures, Route(b"not gzip at all"), good)
    costly_channel_service(channel_service, clock, 10, answers=answers)
    url = GUIDE_BASE + path
    write_config([url])
    run_main(epg, clock, len(sleeps))
    assert clock.sleeps == sleeps
    out = capsys.readouterr().out.splitlines()
    attempts = min(failures + 1, 5)
    assert out.count(url + ": start") == attempts
    assert out.count(url + ": finished") == (1 if failures < 5 else 0)
    report = epg.LAST_PASS["sources"][0]
    assert report["attempts"] == attempts
    assert report["outcome"] == ("ok" if failures < 5 else "HTTP status 503 for " + url)
    if failures < 5:
        assert json.loads(store.get("guide:one"))[0]["title"] == "News"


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
    run_main(epg, clock, 2)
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
    run_main(epg, clock, 1)
    assert clock.sleeps == [3590]  # straight to the next pass
    [source] = epg.LAST_PASS["sources"]
    assert (source["outcome"], source["attempts"], source["failed_channels"]) == ("ok", 1, ["1"])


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
    run_main(epg, clock, 1)  # up to the first retry wait
    report = epg.LAST_PASS
    by_source = {s["source"]: s for s in report["sources"]}
    masked = "http://user:***@127.0.0.1:8000/missing.xml"
    assert set(by_source) == {GUIDE_BASE + "/g.xml", masked}
    assert by_source[GUIDE_BASE + "/g.xml"] == {
        "source": GUIDE_BASE + "/g.xml", "outcome": "ok", "attempts": 1, "bytes": len(GUIDE),
        "channels_stored": 1, "channels_empty": 1, "channels_failed": 1,
        "failed_channels": ["3"], "programmes": 2, "seconds": 7.0}
    failed = by_source[masked]
    assert failed["outcome"] == "HTTP status 404 for " + masked
    assert (failed["bytes"], failed["channels_stored"], failed["seconds"]) == (0, 0, 7.0)
    assert (report["pass"], report["seconds"], report["sources_ok"]) == (1, 14.0, 1)
    assert (report["channels_stored"], report["programmes"], report["bytes"]) == (1, 2, len(GUIDE))
    assert "secret" not in json.dumps(report)
    out = capsys.readouterr().out
    assert "pass" not in out and "LAST" not in out
    started, sources = [m for m in caplog.messages if not m.startswith("programme found")]
    assert started == "EPG for Tavora started" and sources.startswith("sources: {")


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
                     "STATUS=pass 1: 1/2 sources ok, 1 channel, 2 programmes, 40 s; "
                     "http://user:***@127.0.0.1:8000/missing.xml failed: HTTP status 404 for "
                     "http://user:***@127.0.0.1:8000/missing.xml"]
    # The retry of the missing guide, 120 s after its failure: at 20 s or 40 s into the pass,
    # as SOURCES is a set and either source may come first.
    assert clock.sleeps[0] in (100, 120)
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
    run_main(epg, clock, 2)
    assert clock.sleeps == [3600, 3600]
    assert epg.LAST_PASS["pass"] == 2 and epg.LAST_PASS["sources"] == []
