"""The unit under a real systemd: the Debian 12 root of tests/e2e/make_debian_root (which has
systemd, redis-server and the unpacking programs), booted with systemd-nspawn on an overlay, with
a network of its own. The wheel, Redis and the unit are installed by the operator's own commands
in docs/operating.md (each is checked to be there, word for word), the channel service and the guide server run inside
as transient units, and the test looks on through systemctl and journalctl: every line of a pass
of 1000 channels reaches the journal, a sleeping service keeps the watchdog fed, a stopped one is
restarted by it, and a broken epg.yml leaves the unit failed with status 78."""

import collections
import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import tar_gz, without_health_records, xmltv

REPO = Path(__file__).resolve().parents[2]
ROOT = Path(os.environ.get("EPG_DEBIAN_ROOT", REPO / "build/debian12-root"))
OPERATING = REPO / "docs/operating.md"
DOC = OPERATING.read_text()
ENV = ["env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/root",
       "LANG=C.UTF-8", "PIP_NO_INDEX=1", "PIP_DISABLE_PIP_VERSION_CHECK=1"]
CHANNELS = 1000
PROGRAMMES = 168  # per channel: the benchmark guide's 168,000 for 1000 channels
GUIDES = "http://127.0.0.1:8000"
PASSWORD = "c0ntainer-redis-pw"
SHIPPED_WATCHDOG = "3min"
# The unit's StateDirectory=epg, in the container's root.
LEDGER = "var/lib/epg/held-guides.txt"
# A manual pass as docs/operating.md runs it: the unit's user, a /tmp of its own, the unit's state.
ONCE = ("systemd-run --wait --pipe --collect --quiet -p User=epg -p PrivateTmp=yes "
        "-p StateDirectory=epg -p StateDirectoryMode=0700 /opt/epg/venv/bin/epg --once")
TEST_WATCHDOG_SECONDS = 4
# Serves the files of a directory on loopback (the channel list is the file `channels`).
HTTP_FIXTURE = """\
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
handler.func.log_message = lambda *args: None
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), handler).serve_forever()
"""


def unavailable():
    if os.geteuid() != 0:
        return "needs root to boot a container"
    if shutil.which("systemd-nspawn") is None:
        return "systemd-nspawn is not installed (Debian package systemd-container)"
    if not Path("/sys/fs/cgroup").is_dir():
        return "no cgroup file system at /sys/fs/cgroup for the container's systemd"
    # The unit (PrivateUsers=yes) and Debian's redis-server unit run in user namespaces of their
    # own, which the kernel refuses to a process whose root directory is not its mount
    # namespace's, as in a root entered with chroot: the container would boot, but neither would
    # start.
    probe = subprocess.run(["unshare", "--user", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return ("the kernel refuses this process a user namespace (unshare --user: %s), as it "
                "does in a root entered with chroot; the unit's PrivateUsers=yes and Debian's "
                "redis-server unit need one" % (probe.stderr.strip() or
                                                "status %d" % probe.returncode))
    return None


UNAVAILABLE = unavailable()
pytestmark = pytest.mark.skipif(UNAVAILABLE is not None, reason=str(UNAVAILABLE))


class Container:
    """The root booted under systemd-nspawn, on an overlay whose changes live in `base` (the
    namespace's tmpfs), so the root itself stays as made."""

    def __init__(self, base):
        self.base = base
        upper, work, self.merged = base / "upper", base / "work", base / "merged"
        for d in (upper, work, self.merged):
            d.mkdir()
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,"
                        "workdir=%s" % (ROOT, upper, work), str(self.merged)], check=True)
        self.console = open(base / "console.log", "w")
        # PID 1 here is not systemd, so no machine registration and no scope of its own.
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--boot", "--directory", str(self.merged),
             "--register=no", "--keep-unit", "--private-network", "--link-journal=no",
             "--console=passive"],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT)
        try:
            self.leader = self._wait_for_init()
            self._wait_for_boot()
        except BaseException:
            self.close()
            raise

    def _wait_for_boot(self):
        # systemctl answers once the manager's socket is up; until then it fails at once. Just
        # after systemd has started, before it made /run/systemd/system, it says "offline".
        deadline = time.monotonic() + 120
        while True:
            result = self.run("systemctl", "is-system-running", "--wait", timeout=120)
            state = result.stdout.strip()
            if state in ("running", "degraded"):
                break
            assert time.monotonic() < deadline and state in (
                "", "offline", "initializing", "starting"), (
                result.stdout + result.stderr, self.log())
            time.sleep(0.2)
        failed = self.run("systemctl", "--failed", "--no-legend", "--plain").stdout
        assert not failed.strip(), failed

    def _wait_for_init(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.nspawn.poll() is not None:
                pytest.fail("systemd-nspawn ended with %s: %s" % (self.nspawn.returncode, self.log()))
            for task in Path("/proc/%d/task" % self.nspawn.pid).glob("*/children"):
                for pid in task.read_text().split():
                    if Path("/proc/%s/comm" % pid).read_text().strip() == "systemd":
                        return int(pid)
            time.sleep(0.05)
        pytest.fail("the container's systemd did not start: %s" % self.log())

    def log(self):
        self.console.flush()
        return (self.base / "console.log").read_text()[-3000:]

    def command(self, *argv):
        # The container's root explicitly: entering its mount namespace alone lands at the
        # namespace's root, which is the container's only when this process is not in a chroot.
        return ["nsenter", "--target", str(self.leader), "--all", "--root", "--wd", *ENV, *argv]

    def run(self, *argv, timeout=60, check=False):
        result = subprocess.run(self.command(*argv), capture_output=True, text=True,
                                timeout=timeout)
        if check:
            assert result.returncode == 0, (argv, result.stdout + result.stderr)
        return result

    def sh(self, script, timeout=120):
        """Runs a shell script inside (as root, in /root), failing the test on a non-zero status."""
        return self.run("sh", "-ec", "cd /root && " + script, timeout=timeout, check=True).stdout

    def file(self, path, content, mode=None):
        target = self.merged / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            target.write_bytes(content)
        else:
            target.write_text(content)
        if mode is not None:
            os.chmod(target, mode)

    def show(self, *properties):
        out = self.run("systemctl", "show", "epg", *("-p" + p for p in properties),
                       check=True).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def journal(self, *args):
        """epg's journal entries (of the system journal, or of --namespace=... in args), as
        dicts of the fields asked for."""
        out = self.run("journalctl", "-u", "epg", "-o", "json", "--no-pager",
                       "--output-fields=MESSAGE,SYSLOG_IDENTIFIER,_SYSTEMD_INVOCATION_ID,"
                       "__MONOTONIC_TIMESTAMP", *args, timeout=120, check=True).stdout
        return [json.loads(line) for line in out.splitlines()]

    def close(self):
        if self.nspawn.poll() is None:
            self.nspawn.send_signal(signal.SIGTERM)  # an orderly shutdown of the container
        try:
            self.nspawn.wait(60)
        except subprocess.TimeoutExpired:
            self.nspawn.kill()
            self.nspawn.wait()
        self.console.close()
        subprocess.run(["umount", "-l", str(self.merged)], check=False)


def documented(script):
    """The commands of script, each checked to be a line of docs/operating.md as it is there."""
    for line in script.strip().splitlines():
        assert line.strip() in DOC, "%s does not say: %s" % (OPERATING.name, line.strip())
    return script


def wait_until(what, condition, timeout, every=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail("%s: not within %d s" % (what, timeout))
        time.sleep(every)


def tvgid(i):
    return "ch%04d.example" % i


def channel_list(count):
    return json.dumps([{"tvgid": tvgid(i), "uid": 10000 + i, "id": "c%04d" % i}
                       for i in range(count)])


def archive(count, programmes):
    """A tar.gz of one XMLTV file per channel (named after the tvgid without its dots), half-hour
    programmes an hour apart from the hour before the present: no source is stale."""
    members = {}
    first = int(time.time()) // 3600 * 3600 - 3600

    def stamp(t):
        return time.strftime("%Y%m%d%H%M%S +0000", time.gmtime(t))

    for i in range(count):
        rows = [(tvgid(i), stamp(first + p * 3600), stamp(first + p * 3600 + 1800), "Show %d" % p)
                for p in range(programmes)]
        members[tvgid(i).replace(".", "") + ".xml"] = xmltv(rows).encode()
    return tar_gz(members)


@pytest.fixture(scope="module")
def container(tmp_path_factory):
    if not (ROOT / ".complete").exists():
        pytest.fail("no Debian root at %s: scripts/test makes it with tests/e2e/make_debian_root "
                    "before entering the namespace (it needs the Debian mirror)" % ROOT)
    booted = Container(tmp_path_factory.mktemp("nspawn"))
    yield booted
    booted.close()


@pytest.fixture(scope="module")
def wheel(dev_wheel):
    return dev_wheel


@pytest.fixture(scope="module")
def installed(container, wheel):
    """Redis, the package and the unit set up as docs/operating.md says, the fixtures' servers running,
    and the first pass (1000 channels) done."""
    c = container
    c.before_install = upper_files(c)
    c.file("/root/" + wheel.name, wheel.read_bytes())
    shutil.copytree(REPO / "deploy", c.merged / "root/deploy")

    # Redis as the service expects it.
    c.sh(documented("""
install -m 0640 -o root -g redis /dev/null /etc/redis/epg.conf
echo 'include /etc/redis/epg.conf' >> /etc/redis/redis.conf
"""))
    documented('port 6378\nrequirepass "the-redis-password"')
    c.file("/etc/redis/epg.conf", 'port 6378\nrequirepass "%s"\n' % PASSWORD)
    c.sh(documented("systemctl restart redis-server"))
    assert c.sh("redis-cli -p 6378 --no-auth-warning -a %s PING" % PASSWORD).strip() == "PONG"
    assert "NOAUTH" in c.run("redis-cli", "-p", "6378", "SET", "k", "v").stdout

    documented("python3 -m venv /opt/epg/venv")
    documented("/opt/epg/venv/bin/pip install epg-")
    c.sh("python3 -m venv /opt/epg/venv && /opt/epg/venv/bin/pip install -q " + wheel.name,
         timeout=300)
    c.sh(documented("""
useradd --system --home-dir /nonexistent --no-create-home --shell /usr/sbin/nologin epg
install -d -m 0750 -o root -g epg /usr/local/etc/kel
"""))
    c.sh(documented("""
install -m 0640 -o root -g epg deploy/broker.yml.example /usr/local/etc/kel/broker.yml
install -m 0640 -o root -g epg deploy/epg.yml.example /usr/local/etc/kel/epg.yml
"""))  # then edited:
    c.file("/usr/local/etc/kel/broker.yml", 'b8_pass: "%s"\n' % PASSWORD)
    c.file("/usr/local/etc/kel/epg.yml", "sources:\n  - %s/all.tar.gz\n" % GUIDES)

    # The channel service and the guide server.
    c.file("/srv/http_fixture.py", HTTP_FIXTURE)
    c.file("/srv/channels/channels", channel_list(CHANNELS))
    c.file("/srv/guides/all.tar.gz", archive(CHANNELS, PROGRAMMES))
    for name, port, directory in (("channels", 5000, "/srv/channels"),
                                  ("guides", 8000, "/srv/guides")):
        c.sh("systemd-run --quiet --unit=fixture-%s -p User=nobody python3 "
             "/srv/http_fixture.py %d %s" % (name, port, directory))
    listening = c.run("python3", "-c", "import socket, sys, time\n"
                      "for port in (5000, 8000):\n"
                      "    for _ in range(200):\n"
                      "        if socket.socket().connect_ex(('127.0.0.1', port)) == 0: break\n"
                      "        time.sleep(0.05)\n"
                      "    else: sys.exit('nothing listens on %d' % port)")
    assert listening.returncode == 0, listening.stderr + c.run(
        "journalctl", "-u", "fixture-*", "--no-pager").stdout

    # Tried first as docs/operating.md says, as the unit's user with a /tmp of its own.
    check = c.run("systemd-run", "--wait", "--pipe", "--collect", "--quiet", "-p", "User=epg",
                  "-p", "PrivateTmp=yes", "/opt/epg/venv/bin/epg", "--check", timeout=120)
    assert documented("systemd-run --wait --pipe --collect --quiet -p User=epg -p PrivateTmp=yes "
                      "/opt/epg/venv/bin/epg --check")
    assert check.returncode == 0, check.stdout + check.stderr
    assert "FAIL" not in check.stdout and "%d channels" % CHANNELS in check.stdout, check.stdout

    # The optional steps too, so that the removal is tried on them: room for the journal, and
    # the ordering after a channel service (whose unit does not exist here).
    c.file("/etc/systemd/journald.conf.d/size.conf", documented("[Journal]\nSystemMaxUse=12G\n"))
    c.sh(documented("systemctl restart systemd-journald"))
    c.file("/etc/systemd/system/epg.service.d/channels.conf",
           documented("[Unit]\nWants=kel-channels.service\nAfter=kel-channels.service\n"))
    c.journal_bytes_before = journal_bytes(c)
    started = time.monotonic()
    c.sh(documented("""
install -m 0644 deploy/epg.service /etc/systemd/system/epg.service
systemctl daemon-reload && systemctl enable --now epg
"""))
    wait_until("the first pass's STATUS", lambda: c.show("StatusText")["StatusText"]
               .startswith("pass 1:"), timeout=300)
    print("systemd check: the pass of %d channels took %.0f s" % (CHANNELS,
                                                                  time.monotonic() - started))
    return c


def upper_files(container):
    """Every path the overlay holds changed or added, relative to the root."""
    upper = container.base / "upper"
    return {str(p.relative_to(upper)) for p in upper.rglob("*")}


def journal_bytes(container):
    container.sh("journalctl --sync")
    return int(container.sh("du -sb /var/log/journal").split()[0])


def pass_lines(container, invocation):
    return [e["MESSAGE"] for e in container.journal()
            if e.get("_SYSTEMD_INVOCATION_ID") == invocation and e.get("SYSLOG_IDENTIFIER") == "epg"]


def test_every_line_of_a_pass_of_1000_channels_reaches_the_journal(installed):
    c = installed
    unit = c.show("InvocationID", "WatchdogUSec", "NRestarts", "ActiveState", "StatusText")
    assert (unit["WatchdogUSec"], unit["NRestarts"], unit["ActiveState"]) == (
        SHIPPED_WATCHDOG, "0", "active"), unit
    source = GUIDES + "/all.tar.gz"
    expected = collections.Counter({"INFO:root:programme found: %s" % tvgid(i): PROGRAMMES
                                    for i in range(CHANNELS)})
    expected.update(["INFO:root:EPG for Tavora started", "%s: start" % source, "b''",
                     "%s: finished" % source])
    sources_line = "INFO:root:sources: "  # its form is the log's business, its being there ours
    # journald may still be writing what the service wrote: wait until all is there, or until
    # nothing more has come for a few seconds.
    seen, unchanged = [], 0
    deadline = time.monotonic() + 120
    while len(seen) < sum(expected.values()) + 1 and unchanged < 3 and time.monotonic() < deadline:
        time.sleep(1 if seen else 0.2)
        count = len(seen)
        seen = pass_lines(c, unit["InvocationID"])
        unchanged = unchanged + 1 if len(seen) == count else 0
    listed = [line for line in seen if line.startswith(sources_line)]
    assert len(listed) == 1 and source in listed[0], listed
    seen.remove(listed[0])
    missing = expected - collections.Counter(seen)
    assert not missing, "%d of %d lines missing, e.g. %s" % (
        sum(missing.values()), sum(expected.values()), list(missing.items())[:3])
    assert collections.Counter(seen) == expected
    journald = c.run("journalctl", "-u", "systemd-journald", "--no-pager", "-o", "cat",
                     check=True).stdout
    assert "Suppressed" not in journald, journald
    assert unit["StatusText"].startswith(
        "pass 1: 1/1 sources ok, %d/%d channels with a guide, " % (CHANNELS, CHANNELS))
    stored = c.sh("redis-cli -p 6378 --no-auth-warning -a %s DBSIZE" % PASSWORD).strip()
    assert stored == str(2 * CHANNELS)
    # The record of the guides it holds is kept where a restart finds it, not in its private /tmp.
    assert "guide:" in (c.merged / LEDGER).read_text()
    seen += listed
    text = sum(len(line.encode()) + 1 for line in seen)
    print("systemd check: the pass wrote %d lines, %d bytes of text, %d bytes of journal files"
          % (len(seen), text, journal_bytes(c) - c.journal_bytes_before))


def restart_with(c, channels=3, dropin=True):
    """The service restarted on a short channel list (a pass of seconds) and, with dropin, a
    watchdog of TEST_WATCHDOG_SECONDS that restarts within a second or two; returns its unit
    properties once its first pass is done and it sleeps."""
    c.file("/srv/channels/channels", channel_list(channels))
    if dropin:
        c.file("/etc/systemd/system/epg.service.d/test-watchdog.conf",
               "[Service]\nWatchdogSec=%d\nRestartSec=1\nTimeoutAbortSec=2\n"
               % TEST_WATCHDOG_SECONDS)
    before = c.show("InvocationID")["InvocationID"]
    c.sh("systemctl daemon-reload && systemctl restart epg")
    return wait_for_pass(c, before)


def wait_for_pass(c, previous_invocation):
    def done():
        unit = c.show("InvocationID", "StatusText", "MainPID", "NRestarts", "ActiveState",
                      "WatchdogUSec", "WatchdogTimestampMonotonic")
        fresh = unit["InvocationID"] != previous_invocation
        return unit if fresh and unit["StatusText"].startswith("pass 1:") else None
    return wait_until("a new start's first pass", done, timeout=60)


def test_a_sleeping_service_keeps_the_watchdog_fed(installed):
    c = installed
    unit = restart_with(c)
    assert unit["WatchdogUSec"] == "%ds" % TEST_WATCHDOG_SECONDS
    # Three intervals of its hour's sleep: the pings keep coming, from the same process.
    samples = []
    end = time.monotonic() + 3 * TEST_WATCHDOG_SECONDS
    while time.monotonic() < end:
        now = c.show("MainPID", "NRestarts", "ActiveState", "WatchdogTimestampMonotonic")
        samples.append(now)
        time.sleep(0.25)
    assert {(s["MainPID"], s["NRestarts"], s["ActiveState"]) for s in samples} == {
        (unit["MainPID"], unit["NRestarts"], "active")}, samples
    pings = sorted({int(s["WatchdogTimestampMonotonic"]) for s in samples})
    gaps = [(b - a) / 1e6 for a, b in zip(pings, pings[1:])]
    assert len(pings) >= 5 and max(gaps) < TEST_WATCHDOG_SECONDS, (pings, gaps)


def test_once_runs_as_the_units_user_in_a_tmp_of_its_own(installed):
    c = installed
    c.file("/srv/channels/channels", channel_list(3))
    command = documented(ONCE)
    once = c.run(*command.split(), timeout=120)
    assert once.returncode == 0, once.stdout + once.stderr
    assert "1/1 sources ok, 3 channels, %d programmes" % (3 * PROGRAMMES) in once.stdout
    assert not (c.merged / "tmp/kel").exists()  # unpacked in its own /tmp, gone with it


# During an outage of the guide source, a manual pass holds what the service holds: no [] over a
# held guide, their expiry renewed, the channels counted with a guide, and its failure leaves no
# failed unit behind.
def test_once_during_an_outage_keeps_the_guides_the_service_holds(installed):
    c = installed
    c.file("/srv/channels/channels", channel_list(3))
    redis = ["redis-cli", "-p", "6378", "--no-auth-warning", "-a", PASSWORD]
    keys = ["guide:%d" % (10000 + i) for i in range(3)] + ["guide:c%04d" % i for i in range(3)]
    first = c.run(*ONCE.split(), timeout=120)
    assert first.returncode == 0, first.stdout + first.stderr
    before = [c.run(*redis, "GET", key, check=True).stdout for key in keys]
    assert all("Show 0" in value for value in before), before
    archive_path = c.merged / "srv/guides/all.tar.gz"
    body = archive_path.read_bytes()
    archive_path.unlink()  # the guide server answers 404
    try:
        for key in keys:
            c.run(*redis, "EXPIRE", key, "100", check=True)
        once = c.run(*ONCE.split(), timeout=120)
    finally:
        archive_path.write_bytes(body)
    assert once.returncode == 1, once.stdout + once.stderr
    assert "3/3 channels with a guide" in once.stdout, once.stdout
    assert "holding 3 guides of %s/all.tar.gz" % GUIDES in once.stderr, once.stderr
    assert [c.run(*redis, "GET", key, check=True).stdout for key in keys] == before
    assert all(int(c.run(*redis, "TTL", key, check=True).stdout) > 3900 for key in keys)
    # Unloaded soon after it failed (without --collect it would stay, failed, for good).
    wait_until("no failed unit", lambda: c.run(
        "systemctl", "--failed", "--no-legend", "--plain").stdout.strip() == "", timeout=10)


def test_a_stopped_process_is_restarted_by_the_watchdog(installed):
    c = installed
    unit = restart_with(c)
    stopped = time.monotonic()
    c.sh("systemctl kill --kill-whom=main --signal=SIGSTOP epg")
    wait_for_pass(c, unit["InvocationID"])
    after = c.show("MainPID", "NRestarts", "ActiveState")
    assert after["MainPID"] != unit["MainPID"]
    # The new process found the record of held guides its predecessor wrote: nothing ignored.
    assert "guide:" in (c.merged / LEDGER).read_text()
    assert not [e for e in c.journal("--since", "-2min") if "held-guides.txt" in e["MESSAGE"]]
    assert int(after["NRestarts"]) == int(unit["NRestarts"]) + 1, after
    [timeout] = [e for e in c.journal("--since", "-2min")
                 if "Watchdog timeout (limit %ds)!" % TEST_WATCHDOG_SECONDS in e["MESSAGE"]
                 and int(e["__MONOTONIC_TIMESTAMP"]) / 1e6 > stopped]
    # The container shares this clock: the abort came within one interval of the stop.
    assert int(timeout["__MONOTONIC_TIMESTAMP"]) / 1e6 - stopped < TEST_WATCHDOG_SECONDS + 0.5


def test_the_journal_namespace_variant_keeps_every_line_too(installed):
    c = installed
    c.file("/etc/systemd/system/epg.service.d/journal.conf",
           documented("[Service]\nLogNamespace=epg\n"))
    c.file("/etc/systemd/journald@epg.conf",
           documented("[Journal]\nRateLimitIntervalSec=0\nSystemMaxUse=12G\n"))
    (c.merged / "etc/systemd/system/epg.service.d/test-watchdog.conf").unlink(missing_ok=True)
    unit = restart_with(c, channels=CHANNELS, dropin=False)
    try:
        # The sources' health outlives the restart: the manual passes of 3 channels before left
        # the source shrunk, and its recovery is a record of this pass. Those are counted apart.
        def lines():
            return without_health_records(
                [e["MESSAGE"] for e in c.journal("--namespace=epg")
                 if e.get("_SYSTEMD_INVOCATION_ID") == unit["InvocationID"]])
        wanted = CHANNELS * PROGRAMMES + 5
        seen = wait_until("the pass's lines in the namespace's journal",
                          lambda: (lambda found: found if len(found) >= wanted else None)(lines()),
                          timeout=120, every=1)
        assert len(seen) == wanted
        assert not [e for e in c.journal() if e.get("_SYSTEMD_INVOCATION_ID") ==
                    unit["InvocationID"] and e.get("SYSLOG_IDENTIFIER") == "epg"]
    finally:
        (c.merged / "etc/systemd/system/epg.service.d/journal.conf").unlink()


def test_a_broken_configuration_leaves_the_unit_failed_with_78(installed):
    c = installed
    unit = restart_with(c)
    c.file("/usr/local/etc/kel/epg.yml", "sources: [http://127.0.0.1:8000/all.tar.gz\n")
    c.sh("systemctl restart epg || true")
    wait_until("the unit failed", lambda: c.show("ActiveState")["ActiveState"] == "failed",
               timeout=30)
    time.sleep(3)  # three times RestartSec=: no restart came
    failed = c.show("ActiveState", "Result", "ExecMainStatus", "NRestarts", "InvocationID")
    assert (failed["ActiveState"], failed["Result"], failed["ExecMainStatus"]) == (
        "failed", "exit-code", "78"), failed
    assert failed["NRestarts"] == unit["NRestarts"], failed
    last = [e["MESSAGE"] for e in c.journal()
            if e.get("_SYSTEMD_INVOCATION_ID") == failed["InvocationID"]
            and e.get("SYSLOG_IDENTIFIER") == "epg"][-1]
    assert last.startswith("epg: configuration error: ") and "epg.yml" in last, last
    # The same check as an operator runs it, as the unit's user: the same line and status.
    check = c.run("systemd-run", "--wait", "--pipe", "--collect", "--quiet", "-p", "User=epg",
                  "-p", "PrivateTmp=yes", "/opt/epg/venv/bin/epg", "--check", timeout=60)
    assert (check.returncode, check.stderr.strip()) == (78, last), check


def test_the_removal_steps_take_away_everything_the_installation_added(installed):
    c = installed
    section = DOC[DOC.index("\n## Removing it\n"):]
    script = section[section.index("```sh\n") + 6:section.index("\n```", section.index("```sh"))]
    c.run("sh", "-c", script, timeout=120, check=True)
    assert c.run("getent", "passwd", "epg").returncode == 2
    assert c.run("getent", "group", "epg").returncode == 2
    assert "epg.service" not in c.sh("systemctl list-unit-files --no-legend")
    assert (c.merged / "etc/redis/redis.conf").read_bytes() == (
        ROOT / "etc/redis/redis.conf").read_bytes()
    # What is left of the installation: only what the test itself brought (the wheel, a copy of
    # deploy/, the servers), the running Redis's data and /tmp, the system journal and systemd's
    # and useradd's own bookkeeping.
    allowed = ("root/", "srv/", "var/lib/redis/", "var/log/journal/", "var/lib/systemd/",
               "etc/passwd-", "etc/group-", "etc/shadow-", "etc/gshadow-", "var/log/redis/")
    def changed(path):
        lower, now = ROOT / path, c.merged / path
        if not lower.exists() and not lower.is_symlink():
            return now.exists() or now.is_symlink()  # not a whiteout of a removed file
        return now.is_file() and lower.is_file() and now.read_bytes() != lower.read_bytes()
    left = sorted(p for p in upper_files(c) - c.before_install
                  if not p.startswith(allowed) and "-redis-server.service-" not in p
                  and changed(p))
    assert not left, left
    assert not [p for p in upper_files(c) if ".epg" in p.split("/")[-1]]
