"""The `epg` command as an operator runs it: --help, --version, --once, --check and the exit
status of a configuration error, against the real servers of the namespace."""

import json
import os
import re
import shutil
import subprocess
import signal
import sys
import time
from pathlib import Path

import pytest

from conftest import (CONF_DIR, GUIDE_BASE, WORK_DIR, Route, gzipped, interrupt_after_first_pass,
                      write_config, xmltv)

REPO = Path(__file__).resolve().parents[2]
GUIDE = xmltv([("c1", "20210501200000 +0000", "20210501210000 +0000", "News"),
               ("c2", "20210501200000 +0000", "20210501210000 +0000", "Sport")]).encode()


def epg_command(*args, timeout=60):
    """The console script's entry point in a fresh interpreter, with the module under test."""
    code = "import sys, epg_launcher; sys.exit(epg_launcher.run())"
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=timeout)


@pytest.fixture
def clean():
    shutil.rmtree("/tmp/kel", ignore_errors=True)
    shutil.rmtree(CONF_DIR, ignore_errors=True)


def test_help_and_version_answer_without_starting_the_service(clean):
    version = re.search(r"project\(epg VERSION ([0-9.]+)",
                        (REPO / "CMakeLists.txt").read_text()).group(1)
    result = epg_command("--version")
    assert (result.returncode, result.stdout, result.stderr) == (0, "epg %s\n" % version, "")
    result = epg_command("--help")
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.startswith("usage: epg ")
    for option in ("--once", "--check", "--version", "78"):
        assert option in result.stdout
    result = epg_command("--frobnicate")
    assert result.returncode == 2 and "unrecognized arguments: --frobnicate" in result.stderr
    result = epg_command("--once", "--check")
    assert result.returncode == 2 and "not allowed with" in result.stderr


@pytest.mark.parametrize("mode", [[], ["--once"], ["--check"]])
@pytest.mark.parametrize("broker, guides, message", [
    (None, None, "[Errno 2] No such file or directory: '/usr/local/etc/kel/broker.yml'"),
    ("password: x\n", "sources: []\n", "b8_pass"),
    ("b8_pass: x\n", "sources: [unclosed\n", "epg.yml"),
])
def test_a_configuration_error_is_one_line_and_exit_status_78(clean, mode, broker, guides,
                                                              message):
    if broker is not None:
        write_config([], broker_text=broker, guide_text=guides)
    result = epg_command(*mode)
    assert result.returncode == 78, result.stderr
    last = result.stderr.splitlines()[-1]
    assert last.startswith("epg: configuration error: ") and message in last, result.stderr
    assert "Traceback" not in result.stderr
    assert result.stdout == ""


@pytest.mark.parametrize("mode", [[], ["--once"], ["--check"]])
@pytest.mark.parametrize("fifo", ["broker.yml", "epg.yml"])
def test_a_fifo_for_a_configuration_file_is_refused_at_once(clean, mode, fifo):
    write_config([])
    os.unlink(CONF_DIR + fifo)
    os.mkfifo(CONF_DIR + fifo)
    start = time.monotonic()
    result = epg_command(*mode, timeout=10)  # a FIFO without a writer would wait for ever
    elapsed = time.monotonic() - start
    assert result.returncode == 78, result.stderr
    assert result.stderr.splitlines()[-1] == (
        "epg: configuration error: %s%s is a FIFO, not a regular file" % (CONF_DIR, fifo))
    assert elapsed < 1.0, elapsed  # the interpreter's start included


def test_once_runs_one_pass_and_summarises_it(clean, store, channel_service, guide_server):
    channel_service.serve([{"tvgid": "c1", "uid": 1, "id": "one"},
                           {"tvgid": "c2", "uid": 2, "id": "two"},
                           {"tvgid": "c1", "uid": 3}])
    guide_server.routes["/g.xml.gz"] = Route(gzipped(GUIDE))
    write_config([GUIDE_BASE + "/g.xml.gz", "http://user:pw@127.0.0.1:8000/gone.xml"])
    result = epg_command("--once")
    assert result.returncode == 1, result.stderr
    lines = result.stdout.splitlines()
    # The pass's own lines, then the table.
    header = next(i for i, line in enumerate(lines) if line.startswith("source "))
    assert GUIDE_BASE + "/g.xml.gz: finished" in lines[:header]
    assert re.split(r"\s{2,}", lines[header]) == [
        "source", "result", "channels", "failed", "programmes", "bytes", "time", "horizon",
        "flags"]
    rows = {re.split(r"\s{2,}", line)[0]: re.split(r"\s{2,}", line)
            for line in lines[header + 1:header + 3]}
    good = rows[GUIDE_BASE + "/g.xml.gz"]
    assert good[1:5] == ["ok", "2", "1", "2"] and good[5].endswith("B")
    # Its programmes of May 2021 ended long ago: the source is stale.
    assert good[7].startswith("-") and good[7].endswith(" days") and good[8] == "stale"
    gone = rows["http://user:***@127.0.0.1:8000/gone.xml"]
    assert gone[1:6] == ["FAILED", "0", "0", "0", "0 B"] and gone[7:] == ["-", "-"]
    assert ("http://user:***@127.0.0.1:8000/gone.xml: HTTP status 404 for "
            "http://user:***@127.0.0.1:8000/gone.xml") in lines
    assert GUIDE_BASE + "/g.xml.gz: failed channels: 3" in lines
    assert lines[-1].startswith("1/2 sources ok, 2 channels, 2 programmes, 1 failed channel, ")
    assert "pw@" not in result.stdout + result.stderr
    assert store.get("guide:two") is not None
    # One attempt each: --once never retries, and it exits rather than sleeping.
    assert guide_server.paths().count("/gone.xml") == 1


@pytest.mark.parametrize("options, records", [
    (["--once"], []),
    (["--once", "--verbose"], ["programme found: c1"] * 3 + ["programme found: c2"]),
    (["--once", "-v"], ["programme found: c1"] * 3 + ["programme found: c2"]),
])
def test_once_shows_its_table_and_programme_records_only_when_verbose(
        clean, store, channel_service, guide_server, options, records):
    channel_service.serve([{"tvgid": "c1", "uid": 1, "id": "one"},
                           {"tvgid": "c2", "uid": 2, "id": "two"}])
    guide_server.routes["/g.xml"] = Route(xmltv(
        [("c1", "2021050120%02d00 +0000" % m, "2021050120%02d00 +0000" % (m + 10), "News")
         for m in (0, 10, 20)] + [("c2", "20210501200000 +0000", "20210501210000 +0000", "Sport")]
    ).encode())
    write_config([GUIDE_BASE + "/g.xml"])
    result = epg_command(*options)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[-1].startswith("1/1 sources ok, 2 channels, 4 programmes")
    logged = [line[len("INFO:root:"):] for line in result.stderr.splitlines()
              if line.startswith("INFO:root:")]
    # The pass's other records stay either way; the programmes were stored either way.
    assert logged[0] == "EPG for Tavora started" and logged[1].startswith("sources: "), logged
    assert logged[2:] == records, result.stderr
    assert len(json.loads(store.get("guide:one"))) == 3


def test_verbose_goes_with_once_only(clean):
    for mode in ([], ["--check"]):
        result = epg_command("--verbose", *mode)
        assert result.returncode == 2 and "--verbose goes with --once" in result.stderr, result


def test_once_exits_1_when_every_source_succeeded_but_a_channel_failed(
        clean, store, channel_service, guide_server):
    # The help promises 0 only if every source and every channel succeeded.
    channel_service.serve([{"tvgid": "c1", "uid": 1, "id": "one"}, {"tvgid": "c2", "uid": 2}])
    guide_server.routes["/g.xml"] = Route(GUIDE)
    write_config([GUIDE_BASE + "/g.xml"])
    result = epg_command("--once")
    assert result.returncode == 1, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert "fail getting EPG for: 2" in lines
    assert lines[-1].startswith("1/1 sources ok, 1 channel, 1 programme, 1 failed channel")
    assert store.get("guide:one") is not None


def test_ctrl_c_ends_the_service_with_status_130(clean, store, channel_service, guide_server):
    channel_service.serve([{"tvgid": "c1", "uid": 1, "id": "one"}])
    guide_server.routes["/g.xml"] = Route(GUIDE)
    write_config([GUIDE_BASE + "/g.xml"])
    code = "import sys, epg_launcher; sys.exit(epg_launcher.run())"
    process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    out, err = interrupt_after_first_pass(process, lambda: store.get("guide:one") is not None)
    assert process.returncode == 130, err
    assert err.splitlines()[-1] == "epg: interrupted"
    assert "Traceback" not in err
    assert GUIDE_BASE + "/g.xml: finished" in out.splitlines()


def test_check_passes_and_writes_nothing(clean, store, channel_service, guide_server):
    channel_service.serve([{"tvgid": "c1", "uid": 1, "id": "one"}, {"tvgid": "", "uid": 2}])
    guide_server.routes["/big.tar.gz"] = Route(b"x" * (8 << 20))
    guide_server.routes["/g.xml"] = Route(GUIDE)
    write_config([GUIDE_BASE + "/big.tar.gz", GUIDE_BASE + "/g.xml"])
    result = epg_command("--check")
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[:3] == [
        "ok    configuration: /usr/local/etc/kel/broker.yml and /usr/local/etc/kel/epg.yml, "
        "2 sources",
        "ok    Redis at 127.0.0.1:6378: authenticated, PING answered",
        "ok    channel service http://127.0.0.1:5000/channels: 2 channels, 1 with a tvgid"]
    assert lines[3:] == [
        "ok    source %s/big.tar.gz: answered with a 2xx status, headers only" % GUIDE_BASE,
        "ok    source %s/g.xml: answered with a 2xx status, headers only" % GUIDE_BASE]
    assert result.stderr == ""
    assert store.dbsize() == 0
    assert not os.path.exists("/tmp/kel")
    assert sorted(guide_server.paths()) == ["/big.tar.gz", "/g.xml"]


# The metrics file is checked where metrics_file names it: a directory the service cannot write
# to (here a read-only mount) fails the check, which the passes would otherwise learn of first.
@pytest.mark.parametrize("writable", [True, False])
def test_check_writes_beside_the_metrics_file(clean, store, channel_service, guide_server,
                                              tmp_path, writable):
    channel_service.serve([{"tvgid": "c1", "uid": 1, "id": "one"}])
    guide_server.routes["/g.xml"] = Route(GUIDE)
    textfile = tmp_path / "textfile"
    textfile.mkdir()
    path = str(textfile / "epg.prom")
    write_config(None, guide_text="sources:\n  - %s/g.xml\nmetrics_file: %s\n"
                 % (GUIDE_BASE, path))
    if not writable:
        subprocess.run(["mount", "--bind", str(textfile), str(textfile)], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", str(textfile)], check=True)
    try:
        result = epg_command("--check")
    finally:
        if not writable:
            subprocess.run(["umount", str(textfile)], check=True)
    lines = result.stdout.splitlines()
    if writable:
        assert result.returncode == 0, result.stdout + result.stderr
        assert lines[1] == "ok    metrics file %s: writable" % path, lines
    else:
        assert result.returncode == 1, result.stdout + result.stderr
        assert lines[1].startswith("FAIL  metrics file %s: " % path), lines
        assert lines[1].endswith("Read-only file system"), lines
    assert os.listdir(textfile) == []


def test_check_fails_a_configuration_without_sources(clean, store, channel_service):
    channel_service.serve([{"tvgid": "c1", "uid": 1, "id": "one"}])
    write_config([])
    result = epg_command("--check")
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stdout.splitlines()[0] == (
        "FAIL  configuration: /usr/local/etc/kel/broker.yml and /usr/local/etc/kel/epg.yml, "
        "no sources: a pass would store no guide")
    assert result.stdout.splitlines()[1].startswith("ok    Redis at ")


def test_check_refuses_a_source_as_a_pass_does(clean, epg, store, channel_service, guide_server,
                                               capsys):
    channel_service.serve([{"tvgid": "c1", "uid": 1, "id": "one"}])
    guide_server.routes["/empty.xml"] = Route(b"")  # 200 without a body
    empty = GUIDE_BASE + "/empty.xml"
    write_config([empty])
    epg.SOURCES = {5}  # a host's own addition beside the file's
    with pytest.raises(epg.DownloadError) as empty_refused:
        epg.load_epg([], empty)
    with pytest.raises(TypeError) as int_refused:
        epg.load_epg([], 5)
    capsys.readouterr()
    assert epg._check() is False
    lines = capsys.readouterr().out.splitlines()
    assert lines[-2:] == ["FAIL  %s" % empty_refused.value,
                          "FAIL  source 5: %s" % int_refused.value]
    assert str(empty_refused.value) == "empty guide from " + empty


def test_check_reports_every_failing_part(clean, store, guide_server):
    # No channel service, a wrong Redis password, and a source that is not there.
    guide_server.routes["/g.xml"] = Route(GUIDE)
    write_config([GUIDE_BASE + "/g.xml", "http://user:pw@127.0.0.1:8000/gone.xml"],
                 password="wrong-password")
    result = epg_command("--check")
    assert result.returncode == 1, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("ok    configuration: ")
    # A failure that names what was checked says it once.
    assert lines[1].startswith("FAIL  Redis at 127.0.0.1:6378 refused authentication: WRONGPASS")
    assert lines[2].startswith("FAIL  cannot download http://127.0.0.1:5000/channels: ")
    assert lines[3:] == [
        "ok    source %s/g.xml: answered with a 2xx status, headers only" % GUIDE_BASE,
        "FAIL  HTTP status 404 for http://user:***@127.0.0.1:8000/gone.xml"]
    assert "wrong-password" not in result.stdout and "pw@" not in result.stdout
    assert not os.path.exists(WORK_DIR)


LISTED = json.dumps([{"tvgid": "c1", "uid": 1, "id": "one"}]).encode()
HTML = b"<html><body>Not here</body></html>"


@pytest.mark.parametrize("status, body, line", [
    (404, LISTED, "ok    channel service http://127.0.0.1:5000/channels: 1 channels, 1 with a "
                  "tvgid (answered with HTTP status 404)"),
    (500, LISTED, "ok    channel service http://127.0.0.1:5000/channels: 1 channels, 1 with a "
                  "tvgid (answered with HTTP status 500)"),
    (404, HTML, "FAIL  channel service http://127.0.0.1:5000/channels: Expecting value: line 1 "
                "column 1 (char 0) (answered with HTTP status 404)"),
    (500, HTML, "FAIL  channel service http://127.0.0.1:5000/channels: Expecting value: line 1 "
                "column 1 (char 0) (answered with HTTP status 500)"),
])
def test_check_reads_the_channel_list_whatever_its_status_as_a_pass_does(
        clean, store, channel_service, guide_server, status, body, line):
    content_type = "application/json" if body is LISTED else "text/html"
    channel_service.routes["/channels"] = Route(body, status, {"Content-Type": content_type})
    guide_server.routes["/g.xml"] = Route(GUIDE)
    write_config([GUIDE_BASE + "/g.xml"])
    checked = epg_command("--check")
    assert checked.stdout.splitlines()[2] == line, checked.stdout
    assert checked.returncode == (0 if line.startswith("ok") else 1), checked.stdout
    # A pass of the same channel service: stored where --check says ok, failed where it fails.
    once = epg_command("--once")
    assert once.returncode == checked.returncode, once.stdout + once.stderr
    stored = store.get("guide:one")
    assert (stored is not None) == line.startswith("ok"), once.stdout


def stale_socket(kind, directory):
    """A NOTIFY_SOCKET that nobody serves: a path with nothing there, or a datagram socket's file
    left behind once the socket was closed."""
    path = os.path.join(directory, "notify")
    if kind == "closed datagram socket":
        import socket
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(path)
        listener.close()
    return path


@pytest.mark.parametrize("mode", [[], ["--once"]])
@pytest.mark.parametrize("kind", ["missing path", "closed datagram socket"])
def test_a_lost_watchdog_ping_never_holds_up_the_exit(clean, tmp_path, mode, kind):
    # The watchdog's thread loses its first ping while the main thread fails on the configuration
    # and ends the watchdog: every run ends with 78, and the loss is one WARNING at most (none
    # when the thread had not pinged yet).
    write_config([], guide_text="sources: [unclosed\n")
    env = dict(os.environ, NOTIFY_SOCKET=stale_socket(kind, str(tmp_path)), WATCHDOG_USEC="20000")
    env.pop("WATCHDOG_PID", None)
    code = "import sys, epg_launcher; sys.exit(epg_launcher.run())"
    warning = ("WARNING:root:cannot notify the service manager through NOTIFY_SOCKET=%s: "
               % env["NOTIFY_SOCKET"])
    warned = 0
    for run in range(20):
        try:
            result = subprocess.run([sys.executable, "-c", code, *mode], env=env,
                                    capture_output=True, text=True, timeout=10)
        except subprocess.TimeoutExpired:
            pytest.fail("run %d of 20 did not end within 10 s" % (run + 1))
        assert result.returncode == 78, result.stderr
        lines = [line for line in result.stderr.splitlines() if line.startswith(warning)]
        assert len(lines) <= 1, result.stderr
        warned += len(lines)
        assert result.stderr.splitlines()[-1].startswith("epg: configuration error: ")
    # The thread pings at once on start: most runs see the loss, in the words it has always had.
    assert warned > 0
