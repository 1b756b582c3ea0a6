"""channel_map and auto_map end to end: the line a near miss prints, pasted into epg.yml, brings
the channel's guide into Redis at the next pass; a "+1" channel is served from its original an
hour later, from a plain guide and from a tar.gz of per-channel files; auto_map reads the one near
miss from the next pass on and lets go when it leaves."""

import json
import logging
import time

from conftest import GUIDE_BASE, FakeClock, PassDone, Route, write_config
from support import tar_gz, xmltv
from test_launcher import clean, epg_command  # noqa: F401 (a fixture)

HOUR = 3600


def stamp(t, offset="+0000"):
    return time.strftime("%Y%m%d%H%M%S ", time.gmtime(t)) + offset


def utc(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))


def guide(programmes):
    """programmes: (channel, start, stop, title), start and stop in UTC seconds."""
    return xmltv([(c, stamp(a), stamp(b), t) for c, a, b, t in programmes]).encode()


def config(sources, extra=""):
    return "sources:\n%s%s" % ("".join("  - %s\n" % json.dumps(s) for s in sources), extra)


def times(stored):
    return [(p["title"], p["start"], p["stop"]) for p in json.loads(stored)]


def pasted(*lines):
    """Suggested 'channel_map:  <entry>' lines as epg.yml's channel_map: each entry under it."""
    prefix = "channel_map:  "
    assert all(line.startswith(prefix) for line in lines), lines
    return "channel_map:\n" + "".join("  %s\n" % line[len(prefix):] for line in lines)


def suggestions(stdout, tvgid):
    [line] = [l for l in stdout.splitlines() if l.startswith("no guide for %s;" % tvgid)]
    return [part.split(" or ") for part in line.split("; ") if part.startswith("channel_map:")]


CHANNELS = [{"tvgid": "C1.uk", "uid": 1, "id": "one"}, {"tvgid": "C1+1.uk", "uid": 2, "id": "two"}]


def programmes(now):
    return [("c1.uk", now, now + HOUR, "News"), ("c1.uk", now + HOUR, now + 3 * HOUR, "Film")]


def check_stored(store, now):
    expected = [("News", utc(now), utc(now + HOUR)), ("Film", utc(now + HOUR), utc(now + 3 * HOUR))]
    assert times(store.get("guide:1")) == times(store.get("guide:one")) == expected
    assert times(store.get("guide:2")) == times(store.get("guide:two")) == [
        ("News", utc(now + HOUR), utc(now + 2 * HOUR)),
        ("Film", utc(now + 2 * HOUR), utc(now + 4 * HOUR))]


def test_the_suggested_lines_pasted_into_epg_yml_bring_the_guides(
        clean, store, channel_service, guide_server):
    now = int(time.time()) // HOUR * HOUR
    channel_service.serve(CHANNELS)
    guide_server.routes["/g.xml"] = Route(guide(programmes(now)))
    url = GUIDE_BASE + "/g.xml"
    write_config([], guide_text=config([url]))
    result = epg_command("--once")
    assert result.returncode == 0, result.stdout + result.stderr
    [[line]] = suggestions(result.stdout, "C1.uk")
    assert line == "channel_map:  C1.uk: c1.uk"
    [[plus]] = suggestions(result.stdout, "C1+1.uk")
    assert plus == "channel_map:  C1+1.uk: {guide: c1.uk, shift: 60}"
    assert store.get("guide:1") == store.get("guide:2") == "[]"

    # Without an edit, auto_map takes C1.uk from the next pass on; --once names it.
    write_config([], guide_text=config([url], "auto_map: unique\n"))
    result = epg_command("--once")
    assert "auto_map: C1.uk is read from c1.uk, in " + url in result.stdout.splitlines()
    assert "WARNING:root:auto_map: reading C1.uk from c1.uk" in result.stderr

    write_config([], guide_text=config([url], pasted(line, plus, "channel_map:  Gone.uk: x")))
    result = epg_command("--once")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "no guide for" not in result.stdout
    assert "channel_map names no listed channel: Gone.uk" in result.stdout.splitlines()
    check_stored(store, now)


def test_a_mapped_channel_reads_the_file_of_its_guide_id(clean, store, channel_service,
                                                          guide_server):
    now = int(time.time()) // HOUR * HOUR
    channel_service.serve(CHANNELS)
    # Per-channel files: c1.uk's file is c1uk.xml; guide.xml has other programmes under its id.
    guide_server.routes["/all.tar.gz"] = Route(tar_gz({
        "c1uk.xml": guide(programmes(now)),
        "guide.xml": guide([("c1.uk", now, now + HOUR, "Wrong")])}))
    write_config([], guide_text=config([GUIDE_BASE + "/all.tar.gz"], (
        "channel_map:\n  C1.uk: c1.uk\n  C1+1.uk: {guide: c1.uk, shift: 60}\n")))
    result = epg_command("--once")
    assert result.returncode == 0, result.stdout + result.stderr
    check_stored(store, now)


def test_load_epg_reads_mapped_channels_from_one_plain_guide(epg, store, guide_server, caplog):
    # One guide id serves three listed channels (one of them its own), with a shift across the
    # guide's own change of offset from +0000 to +0100.
    guide_server.routes["/g.xml"] = Route(xmltv([
        ("bbcone.uk", "20210328003000 +0000", "20210328020000 +0100", "Late"),
        ("bbcone.uk", "20210328020000 +0100", "20210328033000 +0100", "Early")]).encode())
    write_config([], guide_text=config([GUIDE_BASE + "/g.xml"], (
        "channel_map:\n"
        "  BBC1.uk: bbcone.uk\n"
        "  BBC1plus1.uk: {guide: bbcone.uk, shift: 60}\n"
        "  Unlisted.uk: bbcone.uk\n")))
    caplog.set_level(logging.INFO)
    epg.load_conf()
    epg.load_epg([{"tvgid": "bbcone.uk", "uid": "own", "id": 1},
                  {"tvgid": "BBC1.uk", "uid": "plain", "id": 2},
                  {"tvgid": "BBC1plus1.uk", "uid": "plus1", "id": 3}], GUIDE_BASE + "/g.xml")
    unshifted = [("Late", "2021-03-28 00:30:00", "2021-03-28 01:00:00"),
                 ("Early", "2021-03-28 01:00:00", "2021-03-28 02:30:00")]
    assert times(store.get("guide:own")) == times(store.get("guide:plain")) == unshifted
    assert times(store.get("guide:plus1")) == [
        ("Late", "2021-03-28 01:30:00", "2021-03-28 02:00:00"),
        ("Early", "2021-03-28 02:00:00", "2021-03-28 03:30:00")]
    found = [r.getMessage() for r in caplog.records if r.getMessage().startswith("programme")]
    assert found == ["programme found: bbcone.uk"] * 2 + ["programme found: BBC1.uk"] * 2 + [
        "programme found: BBC1plus1.uk"] * 2
    assert guide_server.paths().count("/g.xml") == 1


def test_check_names_the_entries_no_listed_channel_uses(clean, store, channel_service,
                                                        guide_server):
    channel_service.serve([{"tvgid": "C1.uk", "uid": 1, "id": "one"}])
    guide_server.routes["/g.xml"] = Route(guide([]))
    write_config([], guide_text=config([GUIDE_BASE + "/g.xml"],
                                       "channel_map:\n  C1.uk: c1.uk\n  Gone.uk: gone.uk\n"))
    result = epg_command("--check")
    assert result.returncode == 0, result.stdout + result.stderr
    [line] = [l for l in result.stdout.splitlines() if "channel service" in l]
    assert line.startswith("ok    ") and line.endswith(
        "1 channels, 1 with a tvgid; channel_map names no listed channel: Gone.uk")


def test_auto_map_reads_the_one_near_miss_from_the_next_pass_until_it_leaves(
        epg, store, channel_service, guide_server, monkeypatch, caplog):
    now = int(time.time()) // HOUR * HOUR
    channel_service.serve([{"tvgid": "C1.uk", "uid": 1, "id": "one"},
                           {"tvgid": "C2.uk", "uid": 2, "id": "two"}])
    with_c1 = guide([("c1.uk", now, now + 9 * HOUR, "C1"), ("c2.uk", now, now + HOUR, "C2"),
                     ("C2HD.uk", now, now + HOUR, "C2HD")])
    without_c1 = guide([("c2.uk", now, now + HOUR, "C2"), ("C2HD.uk", now, now + HOUR, "C2HD")])
    route = guide_server.routes["/g.xml"] = Route(with_c1)
    url = GUIDE_BASE + "/g.xml"
    write_config([], guide_text=config([url], "auto_map: unique\n"))
    caplog.set_level(logging.INFO)
    clock = FakeClock(monkeypatch)
    reports, stored = [], []

    def after_pass(seconds):
        reports.append(epg.LAST_PASS)
        stored.append((store.get("guide:1"), store.get("guide:2")))
        if len(reports) == 2:
            route.body = without_c1
        if len(reports) == 3:
            raise PassDone()

    clock.on_sleep = after_pass
    try:
        epg.main()
    except PassDone:
        pass
    assert stored[0] == ("[]", "[]")
    assert times(stored[1][0]) == [("C1", utc(now), utc(now + 9 * HOUR))]
    assert stored[1][1] == "[]"  # C2.uk has two near misses: never mapped
    assert reports[0]["auto_mapped"] == [{"tvgid": "C1.uk", "guide": "c1.uk", "sources": [url]}]
    assert reports[1]["auto_mapped"] == reports[0]["auto_mapped"]
    assert reports[2]["auto_mapped"] == []
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING
                and r.getMessage().startswith("auto_map")]
    assert warnings == [
        "auto_map: reading C1.uk from c1.uk, the one id like it, in " + url,
        "auto_map: no longer reading C1.uk from c1.uk (%s): no source carries c1.uk or an id "
        "like it" % url]
