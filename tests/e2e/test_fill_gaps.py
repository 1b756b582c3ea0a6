"""fill_gaps: a channel carried for a day by the later source and for a week by the earlier one is
stored as the later source's day followed by the earlier one's other six days, cut at the seam,
and keeps both parts through an outage of either source. Without the setting the later source
wins the channel, as ever. Programmes are dated around the present, on a wall clock the test
moves."""

import json
import logging
import time

import pytest

from conftest import GUIDE_BASE, FakeClock, PassDone, Route, write_config, xmltv

CHANNELS = [{"tvgid": "c1", "uid": 1, "id": "one"}]
KEYS = ["guide:1", "guide:one"]
WEEK = GUIDE_BASE + "/week.xml"
DAY = GUIDE_BASE + "/day.xml"


def at(t):
    return time.strftime("%Y%m%d%H%M%S +0000", time.gmtime(t))


def utc(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))


class WallClock:
    """time.time as the host's wall clock: the real time at the start, moved with the fake
    monotonic clock."""

    def __init__(self, monkeypatch, clock):
        self.start = time.time()
        monkeypatch.setattr(time, "time", lambda: self.start + clock.now)


def serve_guides(guide_server, channel_service, begin):
    """day.xml: 24 hourly programmes from `begin`; week.xml: a week of hourly programmes
    starting five minutes earlier, so that one of them crosses the day's end by five minutes."""
    guide_server.routes["/day.xml"] = Route(xmltv(
        [("c1", at(begin + 3600 * h), at(begin + 3600 * (h + 1)), "Day %d" % h)
         for h in range(24)]).encode())
    week_begin = begin - 300
    guide_server.routes["/week.xml"] = Route(xmltv(
        [("c1", at(week_begin + 3600 * h), at(week_begin + 3600 * (h + 1)), "Week %d" % h)
         for h in range(7 * 24)]).encode())
    channel_service.serve(CHANNELS)


def fill_config(fill):
    setting = "" if fill is None else "fill_gaps: %s\n" % fill
    write_config(None, guide_text=setting + "sources:\n  - %s\n  - %s\n" % (
        json.dumps(WEEK), json.dumps(DAY)))


def run_passes(epg, clock, passes, between=lambda number: None):
    """main() for `passes` passes an hour apart; between(n) after pass n; returns each pass's
    stored guide per key and LAST_PASS, read at the sleep that ends it."""
    seen = []

    def on_sleep(seconds):
        number = epg.LAST_PASS["pass"]
        if clock.now + seconds < number * 3600 - 1:
            return  # a sleep within the pass
        seen.append(({key: epg.GBROKER.get(key) for key in KEYS},
                     json.loads(json.dumps(epg.LAST_PASS))))
        if number == passes:
            raise PassDone()
        between(number)

    clock.on_sleep = on_sleep
    with pytest.raises(PassDone):
        epg.main()
    return seen


def merged_expected(begin):
    """The day's 24 programmes, then the week's from the day's end: the one crossing it cut."""
    expected = [("Day %d" % h, utc(begin + 3600 * h), utc(begin + 3600 * (h + 1)))
                for h in range(24)]
    expected.append(("Week 24", utc(begin + 24 * 3600), utc(begin + 24 * 3600 + 3300)))
    week_begin = begin - 300
    expected += [("Week %d" % h, utc(week_begin + 3600 * h), utc(week_begin + 3600 * (h + 1)))
                 for h in range(25, 7 * 24)]
    return expected


def summary(value):
    return [(p["title"], p["start"], p["stop"]) for p in json.loads(value)]


@pytest.mark.parametrize("failing", ["day", "week"])
def test_the_day_then_the_week_kept_through_an_outage_of_either(
        epg, store, channel_service, guide_server, monkeypatch, failing):
    clock = FakeClock(monkeypatch, start=0.0)
    wall = WallClock(monkeypatch, clock)
    begin = int(wall.start) // 3600 * 3600 - 3600
    serve_guides(guide_server, channel_service, begin)
    fill_config("true")

    def between(number):
        guide_server.routes["/%s.xml" % failing] = Route(b"gone", 404)

    seen = run_passes(epg, clock, 2, between)
    (first, report1), (second, report2) = seen
    assert first[KEYS[0]] == first[KEYS[1]]
    stored = summary(first[KEYS[0]])
    assert stored == merged_expected(begin)
    # No overlap at any seam.
    assert all(a[2] <= b[1] for a, b in zip(stored, stored[1:]))
    # The day's programmes as the day's source alone stores them, byte for byte.
    day_alone = json.loads(first[KEYS[0]])[:24]
    assert first[KEYS[0]].startswith(json.dumps(day_alone)[:-1] + ", ")
    # Pass 2: the failing source's part is held, the other one's read again.
    assert second == first
    sources = {s["source"]: s for s in report2["sources"]}
    assert sources[GUIDE_BASE + "/%s.xml" % failing]["outcome"] != "ok"
    # What each source filled: the week all but the day and the five minutes cut off.
    for report in (report1, report2):
        assert report["channels_filled"] == 1
        # The horizon is the merged guide's: the week's end, not the day's.
        assert report["median_horizon_seconds"] > 6 * 24 * 3600
        filled = {s["source"]: s["filled_hours"] for s in report["sources"]}
        assert filled == {DAY: 0.0, WEEK: pytest.approx(143 + 55 / 60)}
    # epg --once's table says the same.
    import epg_launcher
    assert "filled: 1 channel; %s 143.9 h, %s 0.0 h" % (WEEK, DAY) in epg_launcher.summary(report1)


@pytest.mark.parametrize("fill", [None, "false"])
def test_without_fill_gaps_the_later_source_wins_the_channel(
        epg, store, channel_service, guide_server, monkeypatch, fill):
    clock = FakeClock(monkeypatch, start=0.0)
    wall = WallClock(monkeypatch, clock)
    begin = int(wall.start) // 3600 * 3600 - 3600
    serve_guides(guide_server, channel_service, begin)
    fill_config(fill)
    [(values, report)] = run_passes(epg, clock, 1)
    assert summary(values[KEYS[0]]) == [
        ("Day %d" % h, utc(begin + 3600 * h), utc(begin + 3600 * (h + 1))) for h in range(24)]
    assert "channels_filled" not in report
    assert all("filled_hours" not in s for s in report["sources"])
    import epg_launcher
    assert not any(line.startswith("filled:") for line in epg_launcher.summary(report))


def test_a_source_whose_filled_share_keeps_growing_is_named_once(
        epg, store, channel_service, guide_server, monkeypatch, caplog):
    clock = FakeClock(monkeypatch, start=0.0)
    wall = WallClock(monkeypatch, clock)
    begin = int(wall.start) // 3600 * 3600 - 3600
    serve_guides(guide_server, channel_service, begin)
    fill_config("true")
    caplog.set_level(logging.INFO)

    def between(number):
        # The day's source carries six hours less each pass.
        guide_server.routes["/day.xml"] = Route(xmltv(
            [("c1", at(begin + 3600 * h), at(begin + 3600 * (h + 1)), "Day %d" % h)
             for h in range(24 - 6 * number)]).encode())

    seen = run_passes(epg, clock, 5, between)
    growing = [r.getMessage() for r in caplog.records
               if r.levelno == logging.WARNING and "growing share" in r.getMessage()]
    assert len(growing) == 1, growing
    assert growing[0].startswith(WEEK + " fills a growing share of the merged guides: ")
    # Named at the end of pass 4, the third pass in which the week's share grew.
    assert [report["channels_filled"] for _, report in seen] == [1] * 5


@pytest.mark.parametrize("value", ["3", "maybe", "[true]", '"true"'])
def test_a_fill_gaps_that_is_not_a_boolean_is_a_configuration_error(epg, value):
    write_config(None, guide_text="fill_gaps: %s\nsources: []\n" % value)
    with pytest.raises(epg.ConfigError, match=r"epg\.yml.*fill_gaps.*line 1, column 12"):
        epg.load_conf()
