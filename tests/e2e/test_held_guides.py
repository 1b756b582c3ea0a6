"""Guides held while they are still true: a source that fails after a good pass keeps its
channels' guides in Redis, their expiry renewed, whatever other source's [] comes after; the hold
ends with the channel, the guide's end or a day; a new process holds what the ledger's file in the
state directory says, and judges its sources as the process before it left them. Programmes are
dated around the present, on a wall clock the test moves."""

import json
import logging
import os
import shutil
import subprocess
import sys
import time

import pytest

from conftest import GUIDE_BASE, WORK_DIR, FakeClock, PassDone, Route, tar_gz, write_config, xmltv

CHANNELS = [{"tvgid": "c1", "uid": 1, "id": "one"}, {"tvgid": "c2", "uid": 2, "id": "two"}]
KEYS = {"a": ["guide:1", "guide:one"], "b": ["guide:2", "guide:two"]}
STATE_DIR = "/tmp/kel/epg-state/"
LEDGER = STATE_DIR + "held-guides.txt"


def at(t):
    return time.strftime("%Y%m%d%H%M%S +0000", time.gmtime(t))


def guide_of(channel, start, hours=6):
    """Hourly programmes of `channel` from `start` (seconds since the epoch) for `hours`."""
    return xmltv([(channel, at(start + 3600 * h), at(start + 3600 * (h + 1)), "News %d" % h)
                  for h in range(hours)]).encode()


class WallClock:
    """time.time as the host's wall clock: the real time at the start, moved with the fake
    monotonic clock and by `step`."""

    def __init__(self, monkeypatch, clock):
        self.start = time.time()
        self.step = 0.0
        monkeypatch.setattr(time, "time", lambda: self.start + clock.now + self.step)


def two_sources(guide_server, channel_service, wall, a_hours=6):
    """a.xml carries only c1, b.xml only c2, both from an hour before the wall clock's start;
    epg.yml names them in that order."""
    guide_server.routes["/a.xml"] = Route(guide_of("c1", wall.start - 3600, a_hours))
    guide_server.routes["/b.xml"] = Route(guide_of("c2", wall.start - 3600))
    channel_service.serve(CHANNELS)
    write_config([GUIDE_BASE + "/a.xml", GUIDE_BASE + "/b.xml"])


def age_guides(store, seconds):
    """Redis's clock runs with the schedule's: every guide key's TTL is shortened by the seconds
    slept, and a key whose TTL runs out is gone."""
    for key in store.scan_iter("guide:*"):
        left = store.pttl(key)
        if left < 0:
            continue
        left -= int(seconds * 1000)
        if left <= 0:
            store.delete(key)
        else:
            store.pexpire(key, left)


def run_passes(epg, clock, store, between, at_end, passes=2):
    """main() for `passes` passes an hour apart, Redis's TTLs aged by every sleep: between(n)
    after pass n, at_end() at the sleep that ends the last one (after the renewal), then it
    stops."""
    def on_sleep(seconds):
        done = epg.LAST_PASS["pass"]
        if done == passes and clock.now + seconds >= passes * 3600 - 1:
            at_end()
            raise PassDone()
        if clock.now + seconds >= done * 3600 - 1:
            between(done)
        age_guides(store, seconds)

    clock.on_sleep = on_sleep
    with pytest.raises(PassDone):
        epg.main()


def holding(caplog):
    return [r.getMessage() for r in caplog.records
            if r.levelno == logging.WARNING and r.getMessage().startswith("holding ")]


# Through three passes of retries, Redis's TTLs aged on the schedule's clock: the failing
# sources' keys keep their guides (renewed at the start of each pass, before the retries let them
# lapse) and are renewed once more at the end; every report counts both channels with a guide.
@pytest.mark.parametrize("failing", [["a"], ["b"], ["a", "b"]])
def test_an_outage_through_passes_of_retries_keeps_its_channels_guides(
        epg, store, channel_service, guide_server, caplog, monkeypatch, failing):
    clock = FakeClock(monkeypatch, start=0.0)
    wall = WallClock(monkeypatch, clock)
    two_sources(guide_server, channel_service, wall, a_hours=12)
    guide_server.routes["/b.xml"] = Route(guide_of("c2", wall.start - 3600, 12))
    caplog.set_level(logging.INFO)
    keys = [key for name in failing for key in KEYS[name]]
    first = {}
    seen = {"reports": []}

    def between(done):
        if done == 1:
            first.update({key: store.get(key) for key in keys})
            for name in failing:
                guide_server.routes["/%s.xml" % name] = Route(b"gone", 404)
        seen["reports"].append(json.loads(json.dumps(epg.LAST_PASS)))

    def at_end():
        seen["values"] = {key: store.get(key) for key in keys}
        seen["ttls"] = [store.ttl(key) for key in keys]
        seen["reports"].append(json.loads(json.dumps(epg.LAST_PASS)))

    run_passes(epg, clock, store, between, at_end, passes=4)
    assert all(json.loads(v)[0]["title"] == "News 0" for v in first.values()), first
    assert seen["values"] == first
    assert all(3900 < ttl <= 4000 for ttl in seen["ttls"]), seen["ttls"]
    for report in seen["reports"][1:]:
        assert (report["channels_listed"], report["channels_with_guide"]) == (2, 2), report
        assert report["channels_held"] == len(failing), report
        assert report["sources"][0]["attempts"] == (5 if "a" in failing else 1), report
    held = [m for m in holding(caplog) if m.endswith("it failed this pass")]
    assert len(held) == 3 * len(failing), held


# A channel service answering 503 with a JSON object (no list of records) in a pass where a source
# fails lets none of that source's guides go.
def test_a_channel_list_error_object_lets_no_held_guide_go(
        epg, store, channel_service, guide_server, caplog, monkeypatch):
    clock = FakeClock(monkeypatch, start=0.0)
    wall = WallClock(monkeypatch, clock)
    two_sources(guide_server, channel_service, wall)
    caplog.set_level(logging.INFO)
    first = {}
    seen = {}

    def between(done):
        first.update({key: store.get(key) for key in KEYS["a"]})
        guide_server.routes["/a.xml"] = Route(b"gone", 404)
        channel_service.routes["/channels"] = Route(
            json.dumps({"detail": "upstream unavailable"}).encode(), 503,
            {"Content-Type": "application/json"})

    def at_end():
        seen["values"] = {key: store.get(key) for key in KEYS["a"]}
        with open(LEDGER) as f:
            seen["ledger"] = f.read()

    run_passes(epg, clock, store, between, at_end)
    assert seen["values"] == first
    assert "guide:1" in seen["ledger"] and "guide:one" in seen["ledger"], seen["ledger"]
    # b's channel phase read no record of the list either: its guide is held as well.
    assert holding(caplog) == [
        "holding 1 guide of %s/a.xml stored 1 h ago: it failed this pass" % GUIDE_BASE,
        "holding 1 guide of %s/b.xml stored 1 h ago: it had no programmes for them this pass"
        % GUIDE_BASE]


@pytest.mark.parametrize("why", ["channel dropped", "guide ended", "stored a day ago"])
def test_a_guide_is_let_go_with_its_channel_its_end_or_a_day(
        epg, store, channel_service, guide_server, caplog, monkeypatch, why):
    clock = FakeClock(monkeypatch, start=0.0)
    wall = WallClock(monkeypatch, clock)
    # "guide ended": a.xml's guide ends half an hour after the first pass.
    two_sources(guide_server, channel_service, wall, a_hours=2 if why == "guide ended" else 40)
    if why == "guide ended":
        guide_server.routes["/a.xml"] = Route(xmltv([
            ("c1", at(wall.start - 3600), at(wall.start + 1800), "News 0")]).encode())
    caplog.set_level(logging.INFO)
    seen = {}

    def between(done):
        guide_server.routes["/a.xml"] = Route(b"gone", 404)
        if why == "channel dropped":
            channel_service.serve(CHANNELS[1:])
        elif why == "stored a day ago":
            wall.step = 24 * 3600

    def at_end():
        seen["values"] = [store.get(key) for key in KEYS["a"]]
        seen["ttls"] = [store.ttl(key) for key in KEYS["a"]]
        seen["since_start"] = clock.now - 3600
        seen["held"] = epg.LAST_PASS["channels_held"]
        with open(LEDGER) as f:
            seen["ledger"] = f.read()

    run_passes(epg, clock, store, between, at_end)
    assert seen["held"] == 0
    assert holding(caplog) == []
    assert "guide:1" not in seen["ledger"]
    if why == "channel dropped":
        # Nobody lists it: nothing writes it, and after the pass's first renewal (made before
        # the new list came) nothing renews it.
        assert all(ttl <= 4000 - seen["since_start"] for ttl in seen["ttls"]), seen["ttls"]
    else:
        # Listed, and no longer true: b's channel phase stores its [] again.
        assert seen["values"] == ["[]", "[]"]


def test_a_channel_list_that_changes_between_two_sources_of_a_pass(
        epg, store, channel_service, guide_server, monkeypatch):
    """Each source's channel phase reads the list it fetched: after the first source the list
    gains c3, which no guide carries, and comes in another order. c3 gets [], and what the first
    source stored stays."""
    clock = FakeClock(monkeypatch, start=0.0)
    wall = WallClock(monkeypatch, clock)
    two_sources(guide_server, channel_service, wall)
    grown = [{"tvgid": "c3", "uid": 3, "id": "three"}] + CHANNELS[::-1]

    def answering():  # the first request gets the list as it is, the later ones `grown`
        channel_service.before = None
        channel_service.serve(grown)

    channel_service.before = answering
    channel_service.serve(CHANNELS)
    run_passes(epg, clock, store, lambda done: None, lambda: None, passes=1)
    for key in KEYS["a"] + KEYS["b"]:
        assert len(json.loads(store.get(key))) == 6, key  # its source's guide
    assert store.get("guide:3") == store.get("guide:three") == "[]"
    report = epg.LAST_PASS
    assert [s["channels_stored"] for s in report["sources"]] == [1, 1]
    assert [s["channels_empty"] for s in report["sources"]] == [1, 2]
    assert report["channels_listed"] == 3 and report["channels_with_guide"] == 2


def epg_once(env=None):
    code = "import sys, epg_launcher; sys.exit(epg_launcher.run())"
    return subprocess.run([sys.executable, "-c", code, "--once"], capture_output=True, text=True,
                          timeout=120, env=env)


def test_a_new_process_holds_what_the_ledger_file_says_and_ignores_a_damaged_one(
        store, channel_service, guide_server):
    shutil.rmtree("/tmp/kel", ignore_errors=True)
    now = time.time()
    guide_server.routes["/a.xml"] = Route(guide_of("c1", now - 3600))
    guide_server.routes["/b.xml"] = Route(guide_of("c2", now - 3600))
    channel_service.serve(CHANNELS)
    write_config([GUIDE_BASE + "/a.xml", GUIDE_BASE + "/b.xml"])
    first = epg_once()
    assert first.returncode == 0, first.stderr
    stored = [store.get(key) for key in KEYS["a"]]
    assert all(json.loads(v) for v in stored)

    guide_server.routes["/a.xml"] = Route(b"gone", 404)
    for key in KEYS["a"]:
        store.expire(key, 100)
    restarted = epg_once()
    assert restarted.returncode == 1, restarted.stderr  # a source failed
    assert [store.get(key) for key in KEYS["a"]] == stored
    assert all(3900 < store.ttl(key) <= 4000 for key in KEYS["a"])
    assert ("holding 1 guide of %s/a.xml stored 0 min ago: it failed this pass" % GUIDE_BASE
            in restarted.stderr), restarted.stderr

    with open(LEDGER, "w") as f:
        f.write("not a ledger\n")
    damaged = epg_once()
    assert damaged.returncode == 1, damaged.stderr
    assert ("ignoring %s: line 1: not a ledger of held guides" % LEDGER) in damaged.stderr
    assert "holding " not in damaged.stderr
    # Nothing held: b's channel phase stores [] for c1, and the file is a ledger again.
    assert [store.get(key) for key in KEYS["a"]] == ["[]", "[]"]
    with open(LEDGER) as f:
        assert f.readline() == "epg held guides 1\n"

    # A damaged line costs that line: the others still hold.
    stored = [store.get(key) for key in KEYS["b"]]
    with open(LEDGER) as f:
        text = f.read()
    with open(LEDGER, "w") as f:
        f.write(text.replace("\n", "\na line that is no entry\n", 1))
    guide_server.routes["/b.xml"] = Route(b"gone", 404)
    part = epg_once()
    assert ("ignoring part of %s: line 2: not four fields" % LEDGER) in part.stderr, part.stderr
    assert ("holding 1 guide of %s/b.xml" % GUIDE_BASE) in part.stderr, part.stderr
    assert [store.get(key) for key in KEYS["b"]] == stored


# A channel list that is JSON but no list of records fails where the channel phase begins, after
# the guide was downloaded and unpacked (tar's b'' line first), and is retried.
def test_a_channel_list_of_no_records_fails_after_the_unpacking(
        epg, store, channel_service, guide_server, capsys, monkeypatch):
    clock = FakeClock(monkeypatch, start=0.0)
    url = GUIDE_BASE + "/g.tar.gz"
    guide_server.routes["/g.tar.gz"] = Route(tar_gz({"c1.xml": guide_of("c1", time.time())}))
    answers = [Route(b"7", 200, {"Content-Type": "application/json"})]

    def channel_list():
        if answers:
            return answers.pop(0)
        return Route(json.dumps(CHANNELS[:1]).encode(), 200, {"Content-Type": "application/json"})

    channel_service.routes["/channels"] = channel_list
    write_config([url])

    def stop(seconds):
        if len(clock.sleeps) >= 2:
            raise PassDone()

    clock.on_sleep = stop
    with pytest.raises(PassDone):
        epg.main()
    lines = capsys.readouterr().out.splitlines()
    assert lines[:3] == [url + ": start", "b''", "'int' object is not iterable"], lines
    assert lines[3:] == [url + ": start", "b''", url + ": finished"], lines
    assert clock.sleeps[0] == 120
    assert guide_server.paths() == ["/g.tar.gz", "/g.tar.gz"]
    assert json.loads(store.get("guide:one"))[0]["title"] == "News 0"


class Broker:
    """A host's GBROKER: redis-py's set, and an expire that answers False (no such key) for the
    keys in `gone` without asking Redis."""

    def __init__(self, store, gone):
        self.store = store
        self.gone = set(gone)

    def set(self, name, value, ex=None):
        return self.store.set(name, value, ex=ex)

    def expire(self, name, time):
        return False if name in self.gone else self.store.expire(name, time)


def test_a_key_the_hosts_expire_does_not_find_is_let_go(
        epg, store, channel_service, guide_server, caplog, monkeypatch):
    clock = FakeClock(monkeypatch, start=0.0)
    wall = WallClock(monkeypatch, clock)
    two_sources(guide_server, channel_service, wall)
    caplog.set_level(logging.INFO)
    seen = {}

    def between(done):
        guide_server.routes["/a.xml"] = Route(b"gone", 404)
        epg.GBROKER = Broker(store, KEYS["a"])

    def at_end():
        seen["held"] = epg.LAST_PASS["channels_held"]
        with open(LEDGER) as f:
            seen["ledger"] = f.read()

    run_passes(epg, clock, store, between, at_end)
    assert seen["held"] == 0
    assert holding(caplog) == []
    assert "guide:1 " not in seen["ledger"] and "guide:one " not in seen["ledger"], seen["ledger"]


def test_a_ledger_that_cannot_be_renamed_into_place_is_reported_and_written_next_pass(
        epg, store, channel_service, guide_server, caplog, monkeypatch):
    clock = FakeClock(monkeypatch, start=0.0)
    wall = WallClock(monkeypatch, clock)
    two_sources(guide_server, channel_service, wall)
    os.makedirs(LEDGER + "/in-the-way", mode=0o700)  # a rename over a non-empty directory fails
    os.chmod("/tmp/kel", 0o700)
    os.chmod(STATE_DIR, 0o700)
    caplog.set_level(logging.INFO)
    seen = {}

    def between(done):
        seen["warnings"] = [r.getMessage() for r in caplog.records
                            if r.getMessage().startswith("cannot keep the ledger")]
        shutil.rmtree(LEDGER)
        # Every source fails: the ledger of the second pass is the first one's, unchanged.
        guide_server.routes["/a.xml"] = Route(b"gone", 404)
        guide_server.routes["/b.xml"] = Route(b"gone", 404)

    def at_end():
        with open(LEDGER) as f:
            seen["ledger"] = f.read()

    run_passes(epg, clock, store, between, at_end)
    assert len(seen["warnings"]) == 1, seen["warnings"]
    assert seen["warnings"][0] == ("cannot keep the ledger of held guides: [Errno 21] Is a "
                                   "directory: '%s'" % LEDGER)
    assert all(key + " " in seen["ledger"] for key in KEYS["a"] + KEYS["b"]), seen["ledger"]


def test_no_archive_member_replaces_or_forges_the_ledger(store, channel_service, guide_server):
    shutil.rmtree("/tmp/kel", ignore_errors=True)
    now = int(time.time())
    forged = "epg held guides 1\n%d %d guide:2 x\n%d %d guide:two x\nend 2\n" % (
        now, now + 86000, now, now + 86000)
    # A guide without programmes: the pass changes nothing it would write over the member.
    members = {"guide.xml": b"<tv/>", "held-guides.txt": forged.encode()}
    guide_server.routes["/a.tar.gz"] = Route(tar_gz(members))
    channel_service.serve(CHANNELS)
    write_config([GUIDE_BASE + "/a.tar.gz"])
    for _ in range(2):
        store.delete(*KEYS["b"])
        run = epg_once()
        # Nothing holds c2: its [] is stored in each pass.
        assert [store.get(key) for key in KEYS["b"]] == ["[]", "[]"], run.stdout + run.stderr
        assert "holding " not in run.stderr, run.stderr
    with open(WORK_DIR + "held-guides.txt") as f:
        assert f.read() == forged  # unpacked, where nothing reads it
    assert not os.path.exists(LEDGER)


def test_a_long_id_breaks_neither_the_ledger_nor_the_restart(store, channel_service, guide_server):
    shutil.rmtree("/tmp/kel", ignore_errors=True)
    now = time.time()
    long_id = "%" * 4096  # 12 KB as the ledger writes it
    guide_server.routes["/a.xml"] = Route(guide_of("c1", now - 3600))
    channel_service.serve(CHANNELS + [{"tvgid": "c1", "uid": 3, "id": long_id}])
    write_config([GUIDE_BASE + "/a.xml"])
    first = epg_once()
    assert first.returncode == 0, first.stderr
    assert ("not holding 1 guide: guide:%s... (4102 bytes): field too long" % ("%" * 74)
            in first.stderr), first.stderr
    assert json.loads(store.get("guide:" + long_id))
    guide_server.routes["/a.xml"] = Route(b"gone", 404)
    restarted = epg_once()
    assert "ignoring" not in restarted.stderr, restarted.stderr
    assert ("holding 2 guides of %s/a.xml" % GUIDE_BASE) in restarted.stderr, restarted.stderr
    assert json.loads(store.get("guide:3"))


def test_a_restart_neither_forgets_nor_repeats_a_stale_source(
        store, channel_service, guide_server):
    shutil.rmtree("/tmp/kel", ignore_errors=True)
    guide_server.routes["/a.xml"] = Route(guide_of("c1", time.time() - 3600, hours=4))
    channel_service.serve(CHANNELS[:1])
    write_config([GUIDE_BASE + "/a.xml"])
    runs = [epg_once() for _ in range(2)]
    stale = "%s/a.xml is stale: its latest programme ends in " % GUIDE_BASE
    assert stale in runs[0].stderr, runs[0].stderr
    assert stale not in runs[1].stderr, runs[1].stderr
    for run in runs:
        row = [line for line in run.stdout.splitlines()
               if line.startswith(GUIDE_BASE + "/a.xml  ok ")][0]
        assert row.split()[-1] == "stale", run.stdout
    with open(STATE_DIR + "source-health.txt") as f:
        assert f.readline() == "epg source health 1\n"


# A logging handler that raises on the holding record costs that record: main() goes on to its
# sleep, and the ledger of the pass is written.
def test_a_handler_that_raises_on_the_holding_record_costs_only_that_record(
        epg, store, channel_service, guide_server, monkeypatch):
    clock = FakeClock(monkeypatch, start=0.0)
    wall = WallClock(monkeypatch, clock)
    two_sources(guide_server, channel_service, wall)

    class Raising(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith("holding "):
                raise RuntimeError("handler failed")

    handler = Raising()
    logging.getLogger().addHandler(handler)
    seen = {}

    def between(done):
        guide_server.routes["/a.xml"] = Route(b"gone", 404)
        os.remove(LEDGER)

    def at_end():
        seen["report"] = json.loads(json.dumps(epg.LAST_PASS))
        with open(LEDGER) as f:
            seen["ledger"] = f.read()

    try:
        run_passes(epg, clock, store, between, at_end)
    finally:
        logging.getLogger().removeHandler(handler)
    assert seen["report"]["channels_held"] == 1
    assert "guide:1" in seen["ledger"], seen["ledger"]
