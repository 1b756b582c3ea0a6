"""One service pass over real HTTP servers: download, unpack with real tar and gzip, report."""

import os
import stat

import pytest

from conftest import GUIDE_BASE, WORK_DIR, Route, gzipped, run_passes, tar_gz, write_config, xmltv

GUIDE = xmltv([("c1", "20210501200000 +0000", "20210501210000 +0000", "News")]).encode()


def test_a_pass_visits_every_source_and_asks_the_channel_service_once_for_each(
        epg, store, channel_service, guide_server, capsys, monkeypatch):
    guide_server.routes["/one.xml"] = Route(GUIDE)
    guide_server.routes["/two.xml"] = Route(GUIDE)
    write_config([GUIDE_BASE + "/one.xml", GUIDE_BASE + "/two.xml"])
    assert run_passes(epg, monkeypatch) == [3600]
    out = capsys.readouterr().out.splitlines()
    for name in ("one", "two"):
        url = GUIDE_BASE + "/%s.xml" % name
        assert out.index(url + ": start") + 1 == out.index(url + ": finished")
    assert channel_service.paths() == ["/channels", "/channels"]
    assert "User-Agent" not in channel_service.requests[0][1]  # HEADERS are for guides only
    assert sorted(guide_server.paths()) == ["/one.xml", "/two.xml"]
    assert all(h["User-Agent"] == "kel/2.3" for _, h in guide_server.requests)


def test_start_and_finished_lines_mask_the_password_of_a_source(
        epg, store, channel_service, guide_server, capsys, monkeypatch):
    guide_server.routes["/g.xml"] = Route(GUIDE)
    write_config(["http://user:s3cret@127.0.0.1:8000/g.xml"])
    run_passes(epg, monkeypatch)
    out = capsys.readouterr().out
    assert out.splitlines() == ["http://user:***@127.0.0.1:8000/g.xml: start",
                                "http://user:***@127.0.0.1:8000/g.xml: finished"]
    assert "s3cret" not in out
    # The download itself still used the password.
    assert guide_server.requests[0][1]["Authorization"] == "Basic dXNlcjpzM2NyZXQ="


def test_an_empty_source_list_only_sleeps(epg, store, channel_service, capsys, caplog, monkeypatch):
    import logging
    caplog.set_level(logging.INFO)
    write_config([])
    assert run_passes(epg, monkeypatch, passes=3) == [3600, 3600, 3600]
    assert capsys.readouterr().out == ""
    assert caplog.messages == ["EPG for Tavora started", "sources: set()"]
    assert channel_service.requests == []


@pytest.mark.parametrize("path, body, printed, files", [
    ("/guide.xml", GUIDE, [], {"guide.xml": GUIDE}),
    ("/guide.xml.gz", gzipped(GUIDE), ["b''"], {"guide.xml": GUIDE, "guide.xml.gz": gzipped(GUIDE)}),
    # A compressed guide behind a query string, and the short archive ending, unpack by the path.
    ("/guide.xml.gz?key=abc", gzipped(GUIDE), ["b''"], {"guide.xml": GUIDE}),
    ("/all.tar.gz", tar_gz({"c1.xml": GUIDE, "c2.xml": GUIDE}), ["b''"],
     {"c1.xml": GUIDE, "c2.xml": GUIDE}),
    ("/all.tgz", tar_gz({"c1.xml": GUIDE}), ["b''"], {"c1.xml": GUIDE}),
])
def test_each_packaging_is_unpacked_into_the_work_directory(
        epg, guide_server, capsys, path, body, printed, files):
    guide_server.routes[path] = Route(body)
    epg.load_epg([], GUIDE_BASE + path)
    assert capsys.readouterr().out.splitlines() == printed
    for name, content in files.items():
        with open(WORK_DIR + name, "rb") as f:
            assert f.read() == content, name
    mode = os.stat(WORK_DIR).st_mode
    assert stat.S_IMODE(mode) == 0o700 and stat.S_IMODE(os.stat("/tmp/kel").st_mode) == 0o700


def test_a_plain_guide_is_written_as_the_bytes_received(epg, guide_server):
    # text/xml without a charset would decode as ISO-8859-1; the file must keep its UTF-8 bytes.
    body = xmltv([("c1", "20210501200000 +0000", "", "Café € 😀")]).encode("utf-8")
    guide_server.routes["/g.xml"] = Route(body, headers={"Content-Type": "text/xml"})
    epg.load_epg([], GUIDE_BASE + "/g.xml")
    with open(WORK_DIR + "guide.xml", "rb") as f:
        assert f.read() == body


@pytest.mark.parametrize("status, message", [
    (404, "HTTP status 404 for "),
    (500, "HTTP status 500 for "),
    # 2xx without a body: no guide at all, not an empty one.
    (204, "empty guide from "),
])
def test_an_error_status_keeps_the_previous_guide(epg, guide_server, status, message):
    guide_server.routes["/g.xml"] = Route(GUIDE)
    epg.load_epg([], GUIDE_BASE + "/g.xml")
    guide_server.routes["/g.xml"] = Route(b"<html>oops</html>" if status != 204 else b"", status)
    with pytest.raises(epg.DownloadError, match="^%s%s/g.xml$" % (message, GUIDE_BASE)):
        epg.load_epg([], GUIDE_BASE + "/g.xml")
    with open(WORK_DIR + "guide.xml", "rb") as f:
        assert f.read() == GUIDE
    assert sorted(os.listdir(WORK_DIR)) == ["guide.xml"]  # no temporary file left behind


def test_headers_edited_by_the_host_reach_the_next_download(epg, guide_server):
    guide_server.routes["/g.xml"] = Route(GUIDE)
    epg.HEADERS["User-Agent"] = "custom/1.0"
    epg.HEADERS["X-Api-Key"] = "k1"
    epg.load_epg([], GUIDE_BASE + "/g.xml")
    headers = guide_server.requests[-1][1]
    assert headers["User-Agent"] == "custom/1.0" and headers["X-Api-Key"] == "k1"


def test_redirects_are_followed_but_only_to_http(epg, guide_server):
    guide_server.routes["/old.xml"] = Route(b"", 301, {"Location": "/new.xml"})
    guide_server.routes["/new.xml"] = Route(GUIDE)
    epg.load_epg([], GUIDE_BASE + "/old.xml")
    assert guide_server.paths() == ["/old.xml", "/new.xml"]
    with open("/tmp/secret.xml", "wb") as f:
        f.write(b"<tv>local file</tv>")
    guide_server.routes["/evil.xml"] = Route(b"", 302, {"Location": "file:///tmp/secret.xml"})
    with pytest.raises(epg.DownloadError):
        epg.load_epg([], GUIDE_BASE + "/evil.xml")
    with pytest.raises(epg.DownloadError, match="file:///tmp/secret.xml"):
        epg.load_epg([], "file:///tmp/secret.xml")
    with open(WORK_DIR + "guide.xml", "rb") as f:
        assert f.read() == GUIDE


def test_corrupt_archive_fails_naming_the_command_and_status(epg, guide_server):
    guide_server.routes["/bad.tar.gz"] = Route(b"this is not a tar file")
    with pytest.raises(epg.CommandError, match=r"tar.*exit status 2"):
        epg.load_epg([], GUIDE_BASE + "/bad.tar.gz")


def test_a_symlink_planted_in_the_work_directory_is_not_followed(epg, guide_server):
    os.makedirs(WORK_DIR, mode=0o700)
    victim = "/tmp/victim.txt"
    for name in ("guide.xml", "guide.xml.gz", "c1.xml"):
        with open(victim, "w") as f:
            f.write("precious")
        os.symlink(victim, WORK_DIR + name)
    guide_server.routes["/g.xml"] = Route(GUIDE)
    guide_server.routes["/g.xml.gz"] = Route(gzipped(GUIDE))
    guide_server.routes["/a.tar.gz"] = Route(tar_gz({"c1.xml": GUIDE}))
    for path in ("/g.xml", "/g.xml.gz", "/a.tar.gz"):
        epg.load_epg([], GUIDE_BASE + path)
    with open(victim) as f:
        assert f.read() == "precious"
    assert not os.path.islink(WORK_DIR + "guide.xml") and not os.path.islink(WORK_DIR + "c1.xml")


def test_a_work_directory_that_is_a_symlink_is_refused(epg, guide_server):
    os.makedirs("/tmp/elsewhere", mode=0o700)
    os.symlink("/tmp/elsewhere", "/tmp/kel")
    guide_server.routes["/g.xml"] = Route(GUIDE)
    with pytest.raises(epg.Error, match="/tmp/kel.*symlink"):
        epg.load_epg([], GUIDE_BASE + "/g.xml")
    assert os.listdir("/tmp/elsewhere") == []


def test_failures_are_printed_and_the_next_source_still_runs(
        epg, store, channel_service, guide_server, capsys, monkeypatch):
    good = GUIDE_BASE + "/good.xml"
    guide_server.routes["/good.xml"] = Route(GUIDE)
    bad = "http://127.0.0.1:9/unreachable.xml"  # nothing listens on the discard port here
    write_config([bad, good])
    run_passes(epg, monkeypatch)
    out = capsys.readouterr().out.splitlines()
    assert out[out.index(bad + ": start") + 1].startswith("cannot download " + bad)
    assert bad + ": finished" not in out
    assert good + ": finished" in out


def test_channel_service_down_prints_the_error_for_each_source(
        epg, store, guide_server, capsys, monkeypatch):
    sources = [GUIDE_BASE + "/a.xml", GUIDE_BASE + "/b.xml"]
    write_config(sources)
    run_passes(epg, monkeypatch)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 4
    for url in sources:
        line = out[out.index(url + ": start") + 1]
        assert "127.0.0.1:5000" in line
    assert guide_server.requests == []


def test_channel_service_answering_something_that_is_not_json(
        epg, store, channel_service, guide_server, capsys, monkeypatch):
    channel_service.routes["/channels"] = Route(b"<html>maintenance</html>", 503)
    write_config([GUIDE_BASE + "/a.xml"])
    run_passes(epg, monkeypatch)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == GUIDE_BASE + "/a.xml: start"
    assert out[1].startswith("Expecting value")  # json's own message
    assert len(out) == 2


SLOW_DOWNLOAD = r'''
import sys, epg
from support import RecordingServer, Route

# One byte every 0.1 s of the 100,000 its Content-Length announces.
server = RecordingServer(0, {"/slow.xml": Route(b"<" * 100000, rate=10)})
print("ready", flush=True)
try:
    epg.load_epg([], server.base + "/slow.xml")
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
'''


def test_ctrl_c_stops_a_download_promptly(epg):
    import signal
    import subprocess
    import sys
    import time
    with subprocess.Popen([sys.executable, "-c", SLOW_DOWNLOAD], stdout=subprocess.PIPE,
                          text=True) as process:
        assert process.stdout.readline() == "ready\n"
        time.sleep(0.5)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=10) == 3
        assert time.monotonic() - sent < 3
        assert process.stdout.read() == "interrupted\n"
    assert not [n for n in os.listdir(WORK_DIR) if n != "guide.xml"]  # no temporary file left


# load_epg in a child interpreter, with a second thread that counts while the download trickles
# in: a download that held the GIL would leave it no tick at all.
GIL_SCRIPT = r'''
import sys, threading, time, epg

ticks = 0
done = threading.Event()

def count():
    global ticks
    while not done.is_set():
        ticks += 1
        time.sleep(0.01)

counter = threading.Thread(target=count)
counter.start()
time.sleep(0.05)
before = ticks
started = time.monotonic()
epg.load_epg([], sys.argv[1])
elapsed = time.monotonic() - started
during = ticks - before
done.set()
counter.join()
print(during, elapsed)
'''


def test_a_slow_download_lets_other_python_threads_run(epg, guide_server):
    import subprocess
    import sys
    guide_server.routes["/slow.xml"] = Route(GUIDE, trickle=0.1)  # ten pieces over a second
    result = subprocess.run([sys.executable, "-c", GIL_SCRIPT, GUIDE_BASE + "/slow.xml"],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    during, elapsed = result.stdout.split()
    assert float(elapsed) >= 0.9  # the download really was slow
    # A tick each 10 ms when the thread can run; half of that leaves room for a busy machine.
    assert int(during) >= float(elapsed) / 0.01 / 2, result.stdout
    with open(WORK_DIR + "guide.xml", "rb") as f:
        assert f.read() == GUIDE
