"""Downloads of the next sources running ahead of their turn: the same lines, keys and report as a
pass that downloads each at its turn, a trickling source that costs only itself, and Ctrl-C that
ends every transfer with the pass."""

import binascii
import json
import os
import re
import shutil
import signal
import threading
import time

import pytest

from conftest import (GUIDE_BASE, WORK_DIR, FakeClock, Route, gzipped, run_on_clock,
                      tar_gz, write_config, xmltv)

CHANNELS = [{"tvgid": "c%d" % n, "uid": n, "id": "ch%d" % n} for n in range(1, 5)]
LIST = Route(json.dumps(CHANNELS).encode(), 200, {"Content-Type": "application/json"})
BAD_LIST = Route(b"<html>restarting</html>", 502, {"Content-Type": "text/html"})


def guide(channel, title, padding=0):
    """An XMLTV guide of one programme, made `padding` bytes longer by a comment after it."""
    text = xmltv([(channel, "20210501200000 +0000", "20210501210000 +0000", title)])
    comment = "<!-- %s -->\n" % binascii.hexlify(os.urandom(padding // 2)).decode()
    return (text + comment).encode()


def channel_service_costing(channel_service, clock, seconds, answers=()):
    """Each channel list costs `seconds` on the fake clock; `answers` replace the first ones."""
    answers = list(answers)

    def answer():
        clock.now += seconds
        return answers.pop(0) if answers else LIST

    channel_service.routes["/channels"] = answer


def overlapping(transfers, a, b):
    (_, a_start, a_end), = [t for t in transfers if t[0] == a]
    (_, b_start, b_end), = [t for t in transfers if t[0] == b]
    return a_start < b_end and b_start < a_end


def test_a_pass_with_downloads_ahead_prints_and_stores_what_a_pass_without_them_does(
        epg, store, channel_service, guide_server, capsys, monkeypatch):
    # Each body takes about 0.4 s. /d.xml fails its first channel list (its download ahead is
    # dropped, its retry downloads at its turn), /c.xml is a 404 (its failure line at its turn,
    # also retried), /e.tar.gz is unpacked by tar.
    bodies = {
        "/a.xml": guide("c1", "A", 400_000),
        "/b.xml.gz": gzipped(guide("c2", "B", 800_000)),
        "/c.xml": None,
        "/d.xml": guide("c3", "D", 400_000),
        "/e.tar.gz": tar_gz({"c4.xml": guide("c4", "E", 800_000)}),
    }
    for path, body in bodies.items():
        if body is not None:
            guide_server.routes[path] = Route(body, rate=1_000_000)
    write_config([GUIDE_BASE + path for path in bodies])

    def one_run(transfers):
        if transfers is None:
            monkeypatch.delattr(epg, "_TRANSFERS", raising=False)
        else:
            monkeypatch.setattr(epg, "_TRANSFERS", transfers, raising=False)
        store.flushall()
        shutil.rmtree("/tmp/kel", ignore_errors=True)  # per-channel files of the last run's tar
        guide_server.transfers.clear()
        clock = FakeClock(monkeypatch, start=0.0)
        # The same wall clock for both runs, so that their reports' horizons are the same too.
        monkeypatch.setattr(time, "time", lambda: 1767268800.0)
        channel_service_costing(channel_service, clock, 5, [LIST, LIST, LIST, BAD_LIST])
        run_on_clock(epg, clock, 2)  # the first round, the retries, into the next wait
        keys = {key: store.get(key) for key in sorted(store.keys("*"))}
        return (capsys.readouterr().out.splitlines(), keys, epg.LAST_PASS, clock.sleeps,
                list(guide_server.transfers))

    at_turn = one_run(1)
    ahead = one_run(None)
    assert ahead[:4] == at_turn[:4]
    out, keys = ahead[0], ahead[1]
    assert out[:2] == [GUIDE_BASE + "/a.xml: start", GUIDE_BASE + "/a.xml: finished"]
    assert "HTTP status 404 for %s/c.xml" % GUIDE_BASE in out
    assert {json.loads(keys["guide:ch%d" % n])[0]["title"] for n in range(1, 5)} == {
        "A", "B", "D", "E"}

    # Without downloads ahead no two transfers run at once; with them the next two sources'
    # run beside the first one's, never more than three at once.
    paths = ["/a.xml", "/b.xml.gz", "/d.xml", "/e.tar.gz"]
    sequential = at_turn[4]
    assert not any(overlapping(sequential, a, b) for a in paths for b in paths if a < b)
    transfers = ahead[4]
    assert overlapping(transfers, "/a.xml", "/b.xml.gz")
    for _, start, _ in transfers:
        assert sum(1 for _, s, e in transfers if s <= start < e) <= 3
    # /d.xml was downloaded twice ahead of its turn and at its retry, the others once.
    assert sorted(p for p, _, _ in transfers) == sorted(paths + ["/c.xml", "/c.xml", "/d.xml"])


def test_a_trickling_first_source_has_its_minute_while_the_others_are_fetched_meanwhile(
        epg, store, channel_service, guide_server, capsys, monkeypatch):
    clock = FakeClock(monkeypatch, start=0.0)
    # Three sources never measured: the first may take 3540 s less two equal shares (1180 s
    # each). With its channel list costing 1178 s on the host's clock, 2 s of that are left when
    # its download starts, yet a download has a minute from its own start: it trickles in over
    # about 5 s and is stored. The others are fetched meanwhile.
    channel_service_costing(channel_service, clock, 1178)
    slow, fast = GUIDE_BASE + "/slow.xml", [GUIDE_BASE + "/b.xml", GUIDE_BASE + "/c.xml"]
    guide_server.routes["/slow.xml"] = Route(guide("c1", "Slow", 1_000_000), rate=200_000)
    guide_server.routes["/b.xml"] = Route(guide("c2", "B"))
    guide_server.routes["/c.xml"] = Route(guide("c3", "C"))
    write_config([slow] + fast)
    run_on_clock(epg, clock, 1)
    out = capsys.readouterr().out.splitlines()
    assert out == [slow + ": start", slow + ": finished", fast[0] + ": start",
                   fast[0] + ": finished", fast[1] + ": start", fast[1] + ": finished"]
    for key, title in (("guide:ch1", "Slow"), ("guide:ch2", "B"), ("guide:ch3", "C")):
        assert json.loads(store.get(key))[0]["title"] == title
    # Ended within its hour (3 x 1178 s of channel lists).
    assert clock.sleeps == [3600 - 3 * 1178]
    # The fast bodies came while the slow one trickled; one at a time they would start after it.
    slow_start = dict(guide_server.body_starts)["/slow.xml"]
    for path in ("/b.xml", "/c.xml"):
        (_, _, end), = [t for t in guide_server.transfers if t[0] == path]
        assert end < slow_start + 1.0, path


def native_threads():
    """Threads of this process that Python does not know of, read while no Python thread came or
    went."""
    for _ in range(50):
        before = threading.active_count()
        tasks = len(os.listdir("/proc/self/task"))
        if threading.active_count() == before:
            return tasks - before
    raise AssertionError("Python threads keep changing")


def guide_sockets():
    """Our descriptors of TCP connections to the guide server."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    with open("/proc/self/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[2].endswith(":1F40") and fields[9] in inodes:
                found.append(fields[1])
    return found


def work_dir_descriptors():
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd).startswith(WORK_DIR.rstrip("/")):
                found.append(fd)
        except OSError:
            pass
    return found


@pytest.mark.parametrize("first_is_slow", [
    True,   # Ctrl-C while the first source downloads at its turn, two more ahead
    False,  # Ctrl-C while the loop waits for a body fetched ahead, another one beside it
])
def test_ctrl_c_during_downloads_ahead_ends_them_all_with_the_pass(
        epg, store, channel_service, guide_server, monkeypatch, first_is_slow):
    clock = FakeClock(monkeypatch, start=0.0)
    channel_service_costing(channel_service, clock, 1)
    slow = Route(guide("c1", "Slow", 2_000_000), rate=20_000)
    guide_server.routes["/a.xml"] = slow if first_is_slow else Route(guide("c1", "A"))
    guide_server.routes["/b.xml"] = slow
    guide_server.routes["/c.xml"] = slow
    write_config([GUIDE_BASE + "/a.xml", GUIDE_BASE + "/b.xml", GUIDE_BASE + "/c.xml"])
    threads = native_threads()
    sent, running = [], []

    def interrupt():
        sent.append(time.perf_counter())
        running.append(len(guide_server.requests) - len(guide_server.transfers))
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(1.5, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            epg.main()
        ended = time.perf_counter()
    finally:
        timer.cancel()
    assert ended - sent[0] < 1.5
    assert running == [3 if first_is_slow else 2]
    assert native_threads() == threads
    assert [n for n in os.listdir(WORK_DIR) if n.startswith(".unpack-")] == []
    assert work_dir_descriptors() == []
    assert guide_sockets() == []
