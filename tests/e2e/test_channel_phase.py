"""The channel phase end to end: XMLTV in the work directory becomes JSON guides in a real Redis."""

import json
import logging
import os
import time

import pytest

from conftest import (GUIDE_BASE, REDIS_PASSWORD, WORK_DIR, Route, gzipped, run_passes, tar_gz,
                      write_config, xmltv)


def record(title, start, stop, subtitle="", desc="", category="", rating=""):
    return {"title": title, "subtitle": subtitle, "start": start, "stop": stop, "desc": desc,
            "category": category, "rating": rating}


NEWS_XML = xmltv([
    '<programme start="20210501200000 -0300" stop="20210501210000 -0300" channel="news.example">'
    '<title>Café &amp; “Noticias” 😀</title><sub-title>Episode 1</sub-title>'
    '<desc>Line one\nTab\there "quoted" back\\slash</desc>'
    '<category>News</category><category>Current affairs</category>'
    '<rating system="VCHIP"><value>TV-G</value></rating></programme>',
    '<programme start="20210501210000 -0300" channel="news.example"><title/></programme>',
    '<programme start="20210501220000" stop="" channel="news.example"><title>Late</title>'
    '<subtitle>old style</subtitle></programme>',
    '<programme start="20210501200000 +0000" stop="20210501210000 +0000" channel="other">'
    '<title>Elsewhere</title></programme>',
]).encode()
NEWS_RECORDS = [
    record("Café & “Noticias” 😀", "2021-05-01 23:00:00", "2021-05-02 00:00:00",
           subtitle="Episode 1", desc='Line one\nTab\there "quoted" back\\slash', category="News",
           rating="TV-G"),
    record(None, "2021-05-02 00:00:00", ""),
    record("Late", "2021-05-01 22:00:00", "", subtitle="old style"),
]
SPORT_XML = xmltv([("sport.example", "20210502100000 +0200", "20210502120000 +0200", "Match")]).encode()
SPORT_RECORDS = [record("Match", "2021-05-02 08:00:00", "2021-05-02 10:00:00")]

CHANNELS = [
    {"tvgid": "news.example", "uid": 1, "id": "news", "name": "News"},
    {"tvgid": "sport.example", "uid": 2, "id": "sport"},
    {"tvgid": "", "uid": 3, "id": "noguide"},
    {"tvgid": "nothing.here", "uid": 4, "id": "nothing"},
]


def stored(store, key):
    value = store.get(key)
    return None if value is None else json.loads(value)


def test_a_full_pass_stores_every_channel_under_both_keys(
        epg, store, channel_service, guide_server, capsys, caplog, monkeypatch):
    guide_server.routes["/news.xml.gz"] = Route(gzipped(NEWS_XML))
    guide_server.routes["/sport.tar.gz"] = Route(tar_gz({"sportexample.xml": SPORT_XML}))
    channel_service.serve(CHANNELS)
    write_config([GUIDE_BASE + "/news.xml.gz", GUIDE_BASE + "/sport.tar.gz"])
    caplog.set_level(logging.INFO)
    run_passes(epg, monkeypatch)

    # Exactly what json.dumps writes, byte for byte, and pure ASCII.
    assert store.get("guide:1") == json.dumps(NEWS_RECORDS)
    assert store.get("guide:news") == store.get("guide:1")
    assert store.get("guide:2") == store.get("guide:sport") == json.dumps(SPORT_RECORDS)
    assert store.get("guide:4") == store.get("guide:nothing") == "[]"
    assert store.get("guide:3") is None and store.get("guide:noguide") is None
    for key in ("guide:1", "guide:news", "guide:2", "guide:sport", "guide:4", "guide:nothing"):
        assert 3990 <= store.ttl(key) <= 4000
    # The set's order decides whether the archive's per-channel file already exists when the
    # other source runs, so the sport channel is read once or twice.
    found = [m for m in caplog.messages if m.startswith("programme found: ")]
    assert found.count("programme found: news.example") in (3, 6)
    assert found.count("programme found: sport.example") in (1, 2)


def week_of_programmes(channel, odd_ones):
    """168 hourly programmes of one channel (raw XML, and their records), with the programmes of
    odd_ones ({hour: (children XML, record fields)}) written instead of the plain ones."""
    xml, records = [], []
    for hour in range(168):
        start = "202105%02d%02d0000 +0000" % (1 + hour // 24, hour % 24)
        when = "2021-05-%02d %02d:00:00" % (1 + hour // 24, hour % 24)
        children, fields = odd_ones.get(hour, ("<title>P%d</title>" % hour, {"title": "P%d" % hour}))
        xml.append('<programme start="%s" channel="%s">%s</programme>' % (start, channel, children))
        records.append(record(fields.pop("title", None), when, "", **fields))
    return xml, records


# One programme without a title and one whose rating is its own text (as some producers write
# it) cost nothing: the channel's whole week is stored, from a per-channel file of an archive.
def test_optional_parts_left_out_keep_the_whole_channel(epg, store, guide_server, capsys, caplog):
    xml, records = week_of_programmes("week.example", {
        40: ("<desc>No title here</desc>", {"desc": "No title here"}),
        41: ('<title>Rated</title><rating system="USA Parental Rating">\n  TVG </rating>',
             {"title": "Rated", "rating": "TVG"}),
        42: ("<title>Both</title><rating>text<value>TV-14</value></rating>",
             {"title": "Both", "rating": "TV-14"}),
        43: ("<rating> </rating>", {}),
    })
    guide_server.routes["/week.tar.gz"] = Route(tar_gz({"weekexample.xml": xmltv(xml).encode()}))
    write_config([])
    epg.load_conf()
    caplog.set_level(logging.INFO)
    epg.load_epg([{"tvgid": "week.example", "uid": 1, "id": "week"}], GUIDE_BASE + "/week.tar.gz")
    assert capsys.readouterr().out == "b''\n"
    assert store.get("guide:1") == store.get("guide:week") == json.dumps(records)
    assert len(records) == 168 and records[43] == record(None, "2021-05-02 19:00:00", "")
    assert caplog.messages.count("programme found: week.example") == 168


def test_channel_records_handed_in_by_a_host(epg, store, guide_server, capsys, caplog):
    guide_server.routes["/g.xml"] = Route(NEWS_XML)
    write_config([])
    epg.load_conf()
    caplog.set_level(logging.INFO)
    epg.load_epg([{"tvgid": "news.example", "uid": 10.5, "id": None}], GUIDE_BASE + "/g.xml")
    # identifiers are used in their Python string form
    assert stored(store, "guide:10.5") == NEWS_RECORDS == stored(store, "guide:None")
    assert caplog.messages.count("programme found: news.example") == 3
    assert capsys.readouterr().out == ""


BAD_XML = {
    "broken.xml": b"<tv><programme channel='x' start='20210501200000 +0000'><title>A</title></tv>",
    "undefined.xml": b'<!DOCTYPE tv SYSTEM "xmltv.dtd"><tv><programme channel="x" '
                     b'start="20210501200000"><title>&nbsp;</title></programme></tv>',
}


@pytest.mark.parametrize("channels, guide, lines, stored_keys", [
    # a record without id: reported with its uid, and the channels after it still run
    ([{"tvgid": "x", "uid": 7}, {"tvgid": "x", "uid": 8, "id": "eight"}],
     [("x", "20210501200000 +0000", "", "A")],
     ["channel record has no 'id'", "fail getting EPG for: 7"], {"guide:7", "guide:8", "guide:eight"}),
    # not a mapping at all, and a tvgid that is not a string
    (["just a string", {"tvgid": None, "uid": 5, "id": "five"}, {"tvgid": "x", "uid": 6, "id": "six"}],
     [("x", "20210501200000 +0000", "", "A")],
     ["channel record is not a mapping: 'just a string'", "fail getting EPG for: None",
      "tvgid is not a string: None", "fail getting EPG for: five"], {"guide:6", "guide:six"}),
    # a bad timestamp fails its own channel only
    ([{"tvgid": "x", "uid": 1, "id": "one"}, {"tvgid": "y", "uid": 2, "id": "two"}],
     [("x", "20211301200000 +0000", "", "A"), ("y", "20210501200000 +0000", "", "B")],
     ["20211301200000 +0000", "fail getting EPG for: one"], {"guide:2", "guide:two"}),
    # a programme without a channel attribute fails every channel with a guide identifier
    ([{"tvgid": "x", "uid": 1, "id": "one"}, {"tvgid": "", "uid": 2, "id": "two"}],
     [("x", "20210501200000 +0000", "", "A"), '<programme start="20210501200000"><title>B</title></programme>'],
     ["channel attribute", "fail getting EPG for: one"], set()),
])
def test_per_channel_failures_are_reported_and_skipped(
        epg, store, guide_server, capsys, channels, guide, lines, stored_keys):
    guide_server.routes["/g.xml"] = Route(xmltv(guide).encode())
    write_config([])
    epg.load_conf()
    epg.load_epg(channels, GUIDE_BASE + "/g.xml")
    out = capsys.readouterr().out.splitlines()
    assert len(out) == len(lines)
    for line, expected in zip(out, lines):
        assert expected in line
    assert set(store.keys("*")) == stored_keys


@pytest.mark.parametrize("name", sorted(BAD_XML))
def test_a_malformed_file_fails_its_channels_with_nothing_logged(epg, store, guide_server, capsys,
                                                                 caplog, name):
    guide_server.routes["/g.xml"] = Route(BAD_XML[name])
    write_config([])
    epg.load_conf()
    caplog.set_level(logging.INFO)
    epg.load_epg([{"tvgid": "x", "uid": 1, "id": "one"}, {"tvgid": "x", "uid": 2, "id": "two"}],
                 GUIDE_BASE + "/g.xml")
    out = capsys.readouterr().out.splitlines()
    assert out[1::2] == ["fail getting EPG for: one", "fail getting EPG for: two"]
    assert "guide.xml" in out[0]
    assert not [m for m in caplog.messages if m.startswith("programme found")]
    assert store.keys("*") == []


@pytest.mark.parametrize("broker", ["down", "wrong password"])
def test_store_failures_cost_each_channel_but_not_the_source(
        epg, store, redis_server, channel_service, guide_server, capsys, monkeypatch, broker):
    guide_server.routes["/g.xml"] = Route(NEWS_XML)
    channel_service.serve(CHANNELS)
    write_config([GUIDE_BASE + "/g.xml"], password="wrong" if broker == "wrong password" else REDIS_PASSWORD)
    if broker == "down":
        redis_server.stop()
    run_passes(epg, monkeypatch)
    out = capsys.readouterr().out.splitlines()
    url = GUIDE_BASE + "/g.xml"
    failures = [line for line in out if line.startswith("fail getting EPG for: ")]
    assert failures == ["fail getting EPG for: news", "fail getting EPG for: sport",
                        "fail getting EPG for: nothing"]
    errors = [out[out.index(f) - 1] for f in failures]
    assert all("127.0.0.1:6378" in e for e in errors)
    assert "wrong" not in " ".join(errors).replace("WRONGPASS", "")
    assert out[-1] == url + ": finished"


class RecordingBroker:
    def __init__(self, fail_on=None, error=None):
        self.calls, self.fail_on, self.error = [], fail_on, error

    def set(self, name, value, ex=None):
        if name == self.fail_on:
            raise self.error
        self.calls.append((name, value, ex))


SPORT_A = {"tvgid": "sport.example", "uid": "a", "id": "a-id"}
SPORT_B = {"tvgid": "sport.example", "uid": "b", "id": "b-id"}


# A host's own GBROKER: its set() is called for each key; an Exception from it costs that
# channel, anything else (Ctrl-C) leaves load_epg; no broker at all fails every channel.
@pytest.mark.parametrize("broker, channels, calls, lines, raises", [
    (lambda: RecordingBroker(fail_on="guide:b-id", error=ValueError("broker said no")),
     [SPORT_A, SPORT_B], ["guide:a", "guide:a-id", "guide:b"],
     ["broker said no", "fail getting EPG for: b-id"], None),
    (lambda: RecordingBroker(fail_on="guide:a", error=KeyboardInterrupt()),
     [SPORT_A, SPORT_B], [], [], KeyboardInterrupt),
    (lambda: None, [SPORT_A], None,
     ["'NoneType' object has no attribute 'set'", "fail getting EPG for: a-id"], None),
], ids=["set raises an Exception", "set raises KeyboardInterrupt", "no broker"])
def test_a_host_provided_broker_is_used_through_its_set_method(
        epg, guide_server, capsys, broker, channels, calls, lines, raises):
    guide_server.routes["/g.xml"] = Route(SPORT_XML)
    epg.GBROKER = broker()
    if raises is not None:
        with pytest.raises(raises):
            epg.load_epg(channels, GUIDE_BASE + "/g.xml")
    else:
        epg.load_epg(channels, GUIDE_BASE + "/g.xml")
    if calls is not None:
        text = json.dumps(SPORT_RECORDS)
        assert epg.GBROKER.calls == [(name, text, 4000) for name in calls]
    assert capsys.readouterr().out.splitlines() == lines


def test_sources_covering_different_channels_do_not_wipe_each_other(
        epg, store, channel_service, guide_server, capsys, monkeypatch):
    guide_server.routes["/news.xml"] = Route(NEWS_XML)
    guide_server.routes["/sport.xml.gz"] = Route(gzipped(SPORT_XML))
    channel_service.serve(CHANNELS)
    write_config([GUIDE_BASE + "/news.xml", GUIDE_BASE + "/sport.xml.gz"])
    passes = []

    def fake_sleep(seconds):
        passes.append((store.get("guide:news"), store.get("guide:sport"), store.get("guide:4")))
        # Before the second pass the news guide loses its channel: tracking starts afresh, so the
        # key is overwritten with an empty guide then.
        guide_server.routes["/news.xml"] = Route(xmltv([]).encode())
        if len(passes) == 2:
            raise KeyboardInterrupt

    monkeypatch.setattr(time, "sleep", fake_sleep)
    with pytest.raises(KeyboardInterrupt):
        epg.main()
    assert passes[0] == (json.dumps(NEWS_RECORDS), json.dumps(SPORT_RECORDS), "[]")
    assert passes[1] == ("[]", json.dumps(SPORT_RECORDS), "[]")


def test_a_logger_that_raises_costs_only_the_channel(epg, store, guide_server, capsys):
    class BrokenLogger:
        def info(self, message):
            raise ValueError("log handler is gone")

    guide_server.routes["/g.xml"] = Route(SPORT_XML)
    write_config([])
    epg.load_conf()
    epg.logger = BrokenLogger()
    epg.load_epg([{"tvgid": "sport.example", "uid": 1, "id": "one"},
                  {"tvgid": "none.example", "uid": 2, "id": "two"}], GUIDE_BASE + "/g.xml")
    assert capsys.readouterr().out.splitlines() == ["log handler is gone", "fail getting EPG for: one"]
    assert store.get("guide:1") is None and store.get("guide:two") == "[]"


# load_epg in a child interpreter over a guide that takes seconds to parse. The last channel
# record announces the moment its tvgid is looked up: right after that the parse begins.
CTRL_C_PARSE_SCRIPT = r'''
import sys, epg

class Announcing(dict):
    def __getitem__(self, key):
        if key == "tvgid":
            print("parsing", flush=True)
        return dict.__getitem__(self, key)

epg.GBROKER = epg.StoreClient(password=sys.argv[2])
try:
    epg.load_epg([Announcing(tvgid="c1", uid=1, id="one")], sys.argv[1])
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
print("finished", flush=True)
'''


def test_ctrl_c_stops_the_parse_of_a_large_guide_promptly(epg, store, guide_server):
    import signal
    import subprocess
    import sys
    import zlib
    # About 80 MB of XMLTV for the one channel, over a second of parsing; small on the wire. It
    # is compressed a piece at a time: children started from this process inherit its peak
    # memory as their own, which other tests measure.
    programme = ('<programme start="20210501200000 +0000" stop="20210501210000 +0000" '
                 'channel="c1"><title>T</title>' + "<category>a</category>" * 50 + "</programme>\n")
    head, tail = xmltv(["@"]).encode().split(b"@\n")
    piece, pieces = (programme * 1000).encode(), 70
    gzip = zlib.compressobj(1, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    body = gzip.compress(head) + b"".join(gzip.compress(piece) for _ in range(pieces))
    guide_server.routes["/big.xml.gz"] = Route(body + gzip.compress(tail) + gzip.flush())
    guide_size = len(head) + pieces * len(piece) + len(tail)
    with subprocess.Popen([sys.executable, "-c", CTRL_C_PARSE_SCRIPT, GUIDE_BASE + "/big.xml.gz",
                           REDIS_PASSWORD], stdout=subprocess.PIPE, text=True) as child:
        try:
            assert child.stdout.readline() == "b''\n"  # gzip's empty output: unpacked
            assert child.stdout.readline() == "parsing\n"
            time.sleep(0.05)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            assert child.wait(timeout=30) == 3
            elapsed = time.monotonic() - sent
        finally:
            child.kill()
        assert child.stdout.read() == "interrupted\n"
    # The interrupt is looked at ten times a second; the rest of the parse takes far longer.
    assert elapsed < 0.6, elapsed
    assert store.keys("*") == []  # stopped before any guide was stored
    assert os.path.getsize(WORK_DIR + "guide.xml") == guide_size  # all of it there to parse


def numbered_channels(count, bad_time=(), without_id=()):
    """count channels t00, t01, ... with uid u00... and id c00..., one programme each (a start
    that is not a time for those in bad_time), and the guide that holds them."""
    channels, programmes = [], []
    for n in range(count):
        channel = {"tvgid": "t%02d" % n, "uid": "u%02d" % n, "id": "c%02d" % n}
        if n in without_id:
            del channel["id"]
        channels.append(channel)
        start = "not a time" if n in bad_time else "20210501200000 +0000"
        programmes.append(("t%02d" % n, start, "", "P%d" % n))
    return channels, xmltv(programmes).encode()


# With logging off the channels' writes follow each other with their replies still to come: a
# key that Redis refuses in the middle of them, a channel that fails before its writes and one
# that fails after its first key each print their pair in channel order, all before "finished".
def test_failures_among_writes_in_flight_print_in_channel_order(
        epg, store, channel_service, guide_server, capsys, monkeypatch):
    channels, guide = numbered_channels(60, bad_time={10}, without_id={45})
    channels[30]["uid"] = "x30"  # guide:x30 is refused, guide:c30 allowed
    guide_server.routes["/g.xml"] = Route(guide)
    channel_service.serve(channels)
    url = GUIDE_BASE + "/g.xml"
    write_config([url])
    store.execute_command("ACL", "SETUSER", "default", "resetkeys", "~guide:u*", "~guide:c*")
    logging.disable(logging.INFO)
    try:
        run_passes(epg, monkeypatch)
    finally:
        logging.disable(logging.NOTSET)
        store.execute_command("ACL", "SETUSER", "default", "allkeys")
    out = capsys.readouterr().out.splitlines()
    assert out[0] == url + ": start" and out[-1] == url + ": finished"
    assert out[2::2][:3] == ["fail getting EPG for: c10", "fail getting EPG for: c30",
                             "fail getting EPG for: u45"]
    assert len(out) == 8
    assert out[1].startswith("invalid XMLTV time 'not a time'")
    assert out[3].startswith("Redis at 127.0.0.1:6378 answered SET with an error: NOPERM")
    assert out[5] == "channel record has no 'id'"
    assert store.get("guide:x30") is None and store.get("guide:c30") is not None
    assert store.get("guide:u10") is None and store.get("guide:u45") is not None
    assert sum(1 for n in range(60) if store.get("guide:c%02d" % n)) == 58
    source = epg.LAST_PASS["sources"][0]
    assert source["failed_channels"] == ["c10", "c30", "u45"]
    assert source["channels_stored"] == 57


# A logger that raises for one channel while earlier channels' replies are outstanding costs that
# channel only: nothing of it is sent, so its keys keep what they held.
def test_a_logger_that_raises_in_the_middle_of_the_window(epg, store, guide_server, capsys):
    class FailsForOneChannel:
        def info(self, message):
            if message == "programme found: t20":
                raise ValueError("log handler is gone")

    channels, guide = numbered_channels(40)
    guide_server.routes["/g.xml"] = Route(guide)
    write_config([])
    epg.load_conf()
    store.set("guide:u20", "old")
    store.set("guide:c20", "old")
    epg.logger = FailsForOneChannel()
    epg.load_epg(channels, GUIDE_BASE + "/g.xml")
    assert capsys.readouterr().out.splitlines() == ["log handler is gone",
                                                    "fail getting EPG for: c20"]
    assert store.get("guide:u20") == store.get("guide:c20") == "old"
    assert store.ttl("guide:c20") == -1
    for n in set(range(40)) - {20}:
        assert json.loads(store.get("guide:c%02d" % n))[0]["title"] == "P%d" % n


# Redis drops the service's connection in the middle of the phase (CLIENT KILL from the logger of
# channel 20, after channel 19's writes went out): the writes that got no answer were never
# executed, and go once more on a fresh connection, so no channel is lost and nothing hangs.
def test_the_connection_dropped_in_the_middle_of_the_window(epg, store, guide_server, capsys):
    class KillsTheConnection:
        def info(self, message):
            if message == "programme found: t20":
                store.execute_command("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes")

    channels, guide = numbered_channels(40)
    guide_server.routes["/g.xml"] = Route(guide)
    write_config([])
    epg.load_conf()
    epg.load_epg(channels[:2], GUIDE_BASE + "/g.xml")  # the connection is open from here on
    connections = store.info("stats")["total_connections_received"]
    epg.logger = KillsTheConnection()
    epg.load_epg(channels, GUIDE_BASE + "/g.xml")
    assert capsys.readouterr().out == ""
    for n in range(40):
        assert json.loads(store.get("guide:c%02d" % n))[0]["title"] == "P%d" % n
    assert store.info("stats")["total_connections_received"] == connections + 1
