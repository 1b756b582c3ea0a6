"""Faulty programmes inside a guide, per source: counted in every pass (LAST_PASS, --once, the
metrics file, a WARNING when they appear, change a lot or are gone), never changing what is
stored unless the operator asked for mending."""

import json
import logging
import re
import subprocess
import sys
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import GUIDE_BASE, FakeClock, PassDone, Route, write_config
from support import xmltv
from test_launcher import clean, epg_command  # noqa: F401 (a fixture)

NOW = 1767268800  # 2026-01-01 12:00 UTC
KINDS = ("out_of_order", "duplicate", "zero_length", "stop_before_start", "overlap")
CHANNELS = [{"tvgid": "c", "uid": 1, "id": "one"}]
SOURCE = GUIDE_BASE + "/g.xml"
FAULT_RECORD = re.compile(r"^\S+ has (\d+|no) faulty programmes? inside its guide")


def stamp(minutes):
    return time.strftime("%Y%m%d%H%M%S +0000", time.gmtime(NOW + 60 * minutes))


def utc(minutes):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(NOW + 60 * minutes))


def guide(programmes):
    """programmes: (start, stop, title), times in minutes from NOW; a stop of None is blank."""
    parts = ['  <programme start="%s" stop="%s" channel="c"><title>%s</title></programme>'
             % (stamp(start), "" if stop is None else stamp(stop), title)
             for start, stop, title in programmes]
    return xmltv(parts).encode()


def stored_json(programmes):
    """The guide that stores these programmes as they are, in this order."""
    return json.dumps([{"title": title, "subtitle": "", "start": utc(start),
                        "stop": "" if stop is None else utc(stop), "desc": "", "category": "",
                        "rating": ""} for start, stop, title in programmes])


def counts(**some):
    return {kind: some.get(kind, 0) for kind in KINDS}


A, B, C = (0, 60, "A"), (60, 120, "B"), (120, 180, "C")
# One small channel per kind: its programmes in file order, its faults, and what mending stores.
# 23:30 to 00:30 written with the day it began: the stop is 23 hours before the start.
CASES = {
    "out_of_order": ([B, A, C], counts(out_of_order=1), [A, B, C]),
    "duplicate": ([A, A, B], counts(duplicate=1), [A, B]),
    "zero_length": ([A, (60, 60, "Z"), B], counts(zero_length=1), [A, B]),
    "stop_before_start": ([(690, -690, "M"), (750, 810, "N")], counts(stop_before_start=1),
                          [(690, 750, "M"), (750, 810, "N")]),
    "umbrella": ([(0, 120, "U"), A, B], counts(overlap=1), [A, B]),
    "overlap": ([(0, 90, "A"), B], counts(overlap=1), [A, B]),
    "no_stop": ([(0, None, "A"), B], counts(), [A, B]),
    "clean": ([A, B, C], counts(), [A, B, C]),
}


def fault_warnings(caplog):
    return [r.getMessage() for r in caplog.records
            if r.levelno == logging.WARNING and FAULT_RECORD.match(r.getMessage())]


def one_pass(epg, monkeypatch):
    clock = FakeClock(monkeypatch, start=0.0)

    def stop(seconds):
        raise PassDone()

    clock.on_sleep = stop
    with pytest.raises(PassDone):
        epg.main()
    return epg.LAST_PASS


def fixes(**some):
    return dict(counts(**some), no_stop=some.get("no_stop", 0))


# What mending each case does.
FIXES = {"out_of_order": fixes(out_of_order=1), "duplicate": fixes(duplicate=1),
         "zero_length": fixes(zero_length=1), "stop_before_start": fixes(stop_before_start=1),
         "umbrella": fixes(overlap=1), "overlap": fixes(overlap=1), "no_stop": fixes(no_stop=1),
         "clean": fixes()}


def config(mode):
    return "guide_fixes: %s\nsources:\n  - %s\n" % (mode, SOURCE)


@pytest.mark.parametrize("mode", ["report", "fix"])
@pytest.mark.parametrize("kind", list(CASES))
def test_each_kind_is_counted_and_mended_only_when_asked(epg, store, channel_service,
                                                         guide_server, monkeypatch, kind, mode):
    programmes, faults, mended = CASES[kind]
    monkeypatch.setattr(time, "time", lambda: float(NOW))
    channel_service.serve(CHANNELS)
    guide_server.routes["/g.xml"] = Route(guide(programmes))
    write_config([], guide_text=config(mode))
    [source] = one_pass(epg, monkeypatch)["sources"]
    assert source["programme_faults"] == faults
    assert source["programme_fixes"] == (FIXES[kind] if mode == "fix" else None)
    expected = stored_json(mended if mode == "fix" else programmes)
    assert store.get("guide:1") == store.get("guide:one") == expected
    if kind == "clean":  # byte for byte what the producer wrote, in both modes
        assert expected == stored_json(programmes)
    example = source["programme_fault_example"]
    assert (example is None) == (sum(faults.values()) == 0)
    # load_epg called by the host after the service's load_conf does the same.
    store.flushall()
    epg.load_epg(CHANNELS, SOURCE)
    assert store.get("guide:1") == expected


def test_mending_leaves_a_listed_channel_the_guide_lacks_empty(clean, store, channel_service,
                                                               guide_server):
    """With guide_fixes: fix, a listed channel without programmes has nothing to mend: it gets []
    like any other, in a pass (where one that shares a key with a stored channel is worked on
    channel by channel) and from load_epg. Each runs in a process of its own, so that a crash
    fails this test only."""
    listed = CHANNELS + [{"tvgid": "absent", "uid": 2, "id": "two"},
                         {"tvgid": "absent", "uid": 1, "id": "three"}]
    channel_service.serve(listed)
    guide_server.routes["/g.xml"] = Route(guide([A, B]))
    write_config([], guide_text=config("fix"))
    result = epg_command("--once")
    assert result.returncode == 0, result.stderr[-2000:]
    assert store.get("guide:one") == stored_json([A, B])
    assert store.get("guide:two") == store.get("guide:three") == "[]"
    store.flushall()
    code = ("import json, sys, epg\nepg.load_conf()\n"
            "epg.load_epg(json.loads(sys.argv[1]), sys.argv[2])\n")
    result = subprocess.run([sys.executable, "-c", code, json.dumps(listed), SOURCE],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert store.get("guide:two") == store.get("guide:three") == "[]"


def test_a_guide_fixes_of_another_value_is_a_configuration_error(clean, channel_service):
    write_config([], guide_text=config("mend"))
    result = epg_command("--once")
    assert result.returncode == 78, result.stdout + result.stderr
    assert "guide_fixes" in result.stdout + result.stderr
    assert "mend" in result.stdout + result.stderr


def test_the_warning_comes_once_and_once_more_when_the_faults_are_gone(
        epg, store, channel_service, guide_server, monkeypatch, caplog):
    monkeypatch.setattr(time, "time", lambda: float(NOW))
    caplog.set_level(logging.INFO)
    channel_service.serve(CHANNELS)
    faulty = [(690, -690, "M"), (750, 810, "N"), (750, 810, "N")]
    guide_server.routes["/g.xml"] = Route(guide(faulty))
    write_config([SOURCE])
    clock = FakeClock(monkeypatch, start=0.0)
    reports = []

    def next_pass(seconds):
        reports.append(epg.LAST_PASS["sources"][0]["programme_faults"])
        if len(reports) == 2:  # the third pass finds the guide mended at its producer
            guide_server.routes["/g.xml"] = Route(guide([(690, 750, "M"), (750, 810, "N")]))
        if len(reports) == 3:
            raise PassDone()

    clock.on_sleep = next_pass
    with pytest.raises(PassDone):
        epg.main()
    assert reports == [counts(stop_before_start=1, duplicate=1)] * 2 + [counts()]
    assert fault_warnings(caplog) == [
        SOURCE + " has 2 faulty programmes inside its guide: duplicate 1, stop_before_start 1; "
        "for example channel c, the programme from " + utc(690) + " to " + utc(-690)
        + " (stop_before_start)",
        SOURCE + " has no faulty programmes inside its guide any more (2 faulty programmes "
        "before)"]


def test_once_and_the_metrics_file_show_the_counts(clean, store, channel_service, guide_server,
                                                   tmp_path):
    channel_service.serve(CHANNELS)
    guide_server.routes["/g.xml"] = Route(guide([B, A, A, (0, 90, "X"), C]))
    metrics = tmp_path / "epg.prom"
    write_config([], guide_text="metrics_file: %s\nsources:\n  - %s\n" % (
        json.dumps(str(metrics)), SOURCE))
    result = epg_command("--once")
    assert result.returncode == 0, result.stdout + result.stderr
    assert (SOURCE + ": faulty programmes: out_of_order 1, duplicate 1, overlap 2 (e.g. c: "
            + utc(0) + " to " + utc(60) + ", out_of_order)") in result.stdout.splitlines()
    assert "mended programmes" not in result.stdout
    parsed = {f.name: f for f in text_string_to_metric_families(metrics.read_text())}
    assert {s.labels["kind"]: s.value for s in parsed["epg_source_programme_faults"].samples
            if s.labels["source"] == SOURCE} == counts(out_of_order=1, duplicate=1, overlap=2)
    assert "epg_source_programme_fixes" not in parsed

    # Mending: sorted, the duplicate dropped, A (0-60) and X (0-90) start together, so A is
    # cut to nothing and dropped, and X is cut back to B's start.
    write_config([], guide_text="guide_fixes: fix\nmetrics_file: %s\nsources:\n  - %s\n" % (
        json.dumps(str(metrics)), SOURCE))
    result = epg_command("--once")
    assert result.returncode == 0, result.stdout + result.stderr
    assert (SOURCE + ": mended programmes: out_of_order 1, duplicate 1, overlap 2"
            in result.stdout.splitlines())
    assert store.get("guide:1") == stored_json([(0, 60, "X"), B, C])
    parsed = {f.name: f for f in text_string_to_metric_families(metrics.read_text())}
    assert {s.labels["kind"]: s.value for s in parsed["epg_source_programme_fixes"].samples
            if s.labels["source"] == SOURCE} == fixes(out_of_order=1, duplicate=1, overlap=2)


def test_a_clean_guide_says_nothing_of_faults(clean, store, channel_service, guide_server):
    channel_service.serve(CHANNELS)
    guide_server.routes["/g.xml"] = Route(guide([A, B, C]))
    write_config([SOURCE])
    result = epg_command("--once")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "faulty" not in result.stdout + result.stderr
