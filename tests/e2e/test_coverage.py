"""What an operator learns of a pass beyond its successes, against guides dated around the
present: how far ahead each channel's guide and each source reach, the channels without a guide
and the ids they may have meant, stale sources, and the metrics file for Prometheus as its parser
and a real node_exporter read it."""

import json
import logging
import threading
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import (CONF_DIR, GUIDE_BASE, FakeClock, PassDone, Route, run_on_clock,
                      write_config)
from support import NodeExporter, xmltv
from test_launcher import clean, epg_command  # noqa: F401 (a fixture)
from test_service_loop import NotifySocket

HOUR, DAY = 3600, 86400


def stamp(t):
    return time.strftime("%Y%m%d%H%M%S +0000", time.gmtime(t))


def guide(now, programmes):
    """programmes: (channel, start, stop) in seconds from now; a stop of None is left out."""
    parts = []
    for channel, start, stop in programmes:
        if stop is None:
            parts.append('  <programme start="%s" channel="%s"><title>T</title></programme>'
                         % (stamp(now + start), channel))
        else:
            parts.append((channel, stamp(now + start), stamp(now + stop), "T"))
    return xmltv(parts).encode()


# c1 reaches three days and an hour ahead, c2 ends with a programme that has no stop, 5.5 hours
# ahead; BBC1.uk is in no guide, but bbc1.uk is.
CHANNELS = [{"tvgid": "c1", "uid": 1, "id": "one"}, {"tvgid": "c2", "uid": 2, "id": "two"},
            {"tvgid": "BBC1.uk", "uid": 3, "id": "three"}]


def fresh_guide(now):
    return guide(now, [("c1", -HOUR, 3 * DAY + HOUR), ("c2", -HOUR, 0), ("c2", 5.5 * HOUR, None),
                       ("bbc1.uk", 0, 2 * HOUR)])


def metrics_config(sources, path):
    return "metrics_file: %s\nsources:\n%s" % (
        json.dumps(str(path)), "".join("  - %s\n" % json.dumps(s) for s in sources))


def families(text):
    return {family.name: family for family in text_string_to_metric_families(text)}


def samples(family):
    return sorted((tuple(sorted(s.labels.items())), s.value) for s in family.samples)


def value(parsed, name, **labels):
    [found] = [s.value for s in parsed[name].samples if s.labels == labels]
    return found


def test_once_shows_horizons_and_near_misses_and_writes_the_metrics(
        clean, store, channel_service, guide_server, tmp_path):
    channel_service.serve(CHANNELS)
    guide_server.routes["/g.xml"] = Route(fresh_guide(time.time()))
    url = GUIDE_BASE.replace("http://", "http://user:pw@") + "/g.xml"
    shown = GUIDE_BASE.replace("http://", "http://user:***@") + "/g.xml"
    metrics = tmp_path / "epg.prom"
    write_config([], guide_text=metrics_config([url], metrics))
    before = time.time()
    result = epg_command("--once")
    after = time.time()
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    header = next(i for i, line in enumerate(lines) if line.startswith("source "))
    row = lines[header + 1].split("  ")
    row = [cell.strip() for cell in row if cell.strip()]
    assert row[0] == shown and row[-2:] == ["3.0 days", "-"], lines
    assert lines[header + 2:] == [
        "2/3 channels with a guide, 5 h ahead (shortest 5 h: c2)",
        "without a guide: BBC1.uk",
        "no guide for BBC1.uk; bbc1.uk is in " + shown + "; channel_map:  BBC1.uk: bbc1.uk",
        lines[-1]]
    assert lines[-1].startswith("1/1 sources ok, 2 channels, 3 programmes, 0 failed channels")
    assert "pw@" not in result.stdout + result.stderr + metrics.read_text()

    parsed = families(metrics.read_text())
    assert value(parsed, "epg_source_up", source=shown) == 1
    assert before <= value(parsed, "epg_source_last_success_timestamp_seconds",
                           source=shown) <= after
    assert 3 * DAY + HOUR - 60 < value(parsed, "epg_source_horizon_seconds",
                                       source=shown) <= 3 * DAY + HOUR
    assert value(parsed, "epg_source_stale", source=shown) == 0
    assert value(parsed, "epg_source_channels", source=shown, state="stored") == 2
    assert value(parsed, "epg_source_channels", source=shown, state="empty") == 1
    assert value(parsed, "epg_pass_channels_listed") == 3
    assert value(parsed, "epg_pass_channels_with_guide") == 2
    assert before <= value(parsed, "epg_pass_end_timestamp_seconds") <= after

    # node_exporter serves what the parser read, and has no complaint about the file.
    with NodeExporter(str(tmp_path)) as exporter:
        scraped = families(exporter.scrape())
    assert value(scraped, "node_textfile_scrape_error") == 0
    for name, family in parsed.items():
        assert samples(scraped[name]) == samples(family), name


def test_without_the_setting_no_metrics_file_is_written(clean, store, channel_service,
                                                        guide_server, tmp_path):
    channel_service.serve(CHANNELS)
    guide_server.routes["/g.xml"] = Route(fresh_guide(time.time()))
    metrics = tmp_path / "epg.prom"
    write_config([], guide_text=metrics_config([GUIDE_BASE + "/g.xml"], metrics))
    assert epg_command("--once").returncode == 0
    assert [p.name for p in tmp_path.iterdir()] == ["epg.prom"]
    metrics.unlink()
    write_config([GUIDE_BASE + "/g.xml"])
    result = epg_command("--once")
    assert result.returncode == 0, result.stdout + result.stderr
    assert list(tmp_path.iterdir()) == []


def test_a_reader_never_sees_half_a_metrics_file(epg, store, channel_service, guide_server,
                                                tmp_path, monkeypatch):
    channel_service.serve(CHANNELS)
    sources = ["%s/g%d.xml" % (GUIDE_BASE, i) for i in range(8)]
    for source in sources:
        guide_server.routes[source[len(GUIDE_BASE):]] = Route(fresh_guide(time.time()))
    metrics = tmp_path / "epg.prom"
    write_config([], guide_text=metrics_config(sources, metrics))
    seen, bad, done = [], [], threading.Event()

    def read():
        while not done.is_set():
            try:
                text = metrics.read_text()
            except FileNotFoundError:
                continue
            seen.append(len(text))
            try:
                parsed = families(text)
                whole = "epg_pass_channels_with_guide" in parsed and \
                    len(parsed["epg_source_up"].samples) == len(sources)
            except Exception:  # the parser's verdict on a broken file
                whole = False
            if not whole:
                bad.append(text)

    reader = threading.Thread(target=read)
    reader.start()
    try:
        run_on_clock(epg, FakeClock(monkeypatch, start=0.0), 20)
    finally:
        done.set()
        reader.join()
    assert bad == []
    assert seen, "the reader never found the file"
    assert [p.name for p in tmp_path.iterdir()] == ["epg.prom"]  # no temporary left


def test_last_pass_and_status_name_the_stale_source_and_the_channels_without_a_guide(
        epg, store, channel_service, guide_server, caplog, monkeypatch, tmp_path):
    now = 1767268800.0  # 2026-01-01 12:00 UTC: the wall clock stands still here
    monkeypatch.setattr(time, "time", lambda: now)
    caplog.set_level(logging.INFO)
    channel_service.serve(CHANNELS)
    guide_server.routes["/fresh.xml"] = Route(fresh_guide(now))
    guide_server.routes["/short.xml"] = Route(guide(now, [("c1", 0, 6 * HOUR)]))
    fresh, short = GUIDE_BASE + "/fresh.xml", GUIDE_BASE + "/short.xml"
    write_config([fresh, short])
    notify = NotifySocket(str(tmp_path / "notify"))
    monkeypatch.setenv("NOTIFY_SOCKET", str(tmp_path / "notify"))
    monkeypatch.delenv("WATCHDOG_USEC", raising=False)
    clock = FakeClock(monkeypatch, start=0.0)
    run_on_clock(epg, clock, 1)
    statuses = [m for m in notify.received() if m.startswith("STATUS=pass")]
    notify.sock.close()
    assert statuses == ["STATUS=pass 1: 2/2 sources ok, 2/3 channels with a guide, 5 h ahead "
                        "(shortest 5 h: c2); stale: " + short]
    report = epg.LAST_PASS
    assert report["ended_at"] == now
    assert (report["channels_listed"], report["channels_with_guide"],
            report["channels_without_guide"]) == (3, 2, 1)
    assert (report["without_guide"], report["without_guide_not_named"]) == (["BBC1.uk"], 0)
    assert report["uncarried"] == [{
        "tvgid": "BBC1.uk", "near_misses": [{"id": "bbc1.uk", "sources": [fresh]}],
        "message": "no guide for BBC1.uk; bbc1.uk is in " + fresh
                   + "; channel_map:  BBC1.uk: bbc1.uk"}]
    assert (report["uncarried_channels"], report["uncarried_not_named"]) == (1, 0)
    # c1's guide is the short source's, stored after the fresh one's.
    assert (report["median_horizon_seconds"], report["shortest_horizon_seconds"],
            report["shortest_horizon_channel"]) == (5.5 * HOUR, 5.5 * HOUR, "c2")
    by_source = {s["source"]: s for s in report["sources"]}
    assert {k: by_source[fresh][k] for k in (
        "latest_end", "horizon_seconds", "shortest_horizon_seconds", "shortest_horizon_channel",
        "median_horizon_seconds", "stale", "shrunk", "last_success")} == {
        "latest_end": now + 3 * DAY + HOUR, "horizon_seconds": 3 * DAY + HOUR,
        "shortest_horizon_seconds": 5.5 * HOUR, "shortest_horizon_channel": "c2",
        "median_horizon_seconds": 5.5 * HOUR, "stale": False, "shrunk": False,
        "last_success": now}
    assert (by_source[short]["horizon_seconds"], by_source[short]["stale"]) == (6 * HOUR, True)
    json.dumps(report)  # plain numbers and lists
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [short + " is stale: its latest programme ends in 6 h, under 12 h ahead"]
