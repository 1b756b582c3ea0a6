"""scripts/demo as an end-to-end check, the example configuration, and the package as pip builds
and installs it into a fresh virtual environment of another interpreter. (The systemd unit has
test_unit_sandbox.py.)"""

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from conftest import CONF_DIR, GUIDE_BASE, Route, interrupt_after_first_pass, write_config, xmltv

REPO = Path(__file__).resolve().parents[2]
RUN_IN_NAMESPACE = str(REPO / "tests/e2e/run_in_namespace")
DEMO = str(REPO / "scripts/demo")
DEMO_CHANNELS = {"news", "sport", "cafe", "kino", "kids"}  # the sample channels with a tvgid

# ---------------------------------------------------------------------------------------------
# The demo


def run_demo(*args, namespace=True):
    """Runs the demo in a namespace of its own (nested in the test's one), so its fixed ports
    cannot meet the fixtures' servers; uses the module under test without building."""
    module_dir = os.path.dirname(importlib.util.find_spec("epg").origin)
    environment = dict(os.environ, EPG_DEMO_SKIP_BUILD="1", EPG_MODULE_DIR=module_dir,
                       EPG_DEMO_PYTHON=sys.executable)
    # The module's directory is kept in the nested namespace also when the build lives elsewhere.
    command = ([RUN_IN_NAMESPACE, "--keep", module_dir] if namespace else []) + [DEMO, *args]
    result = subprocess.run(command, env=environment, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=120)
    return result.returncode, result.stdout


def tables(output):
    """The per-pass tables of the demo's output: a list of {id: row fields}."""
    lines = output.splitlines()
    found = []
    for i, line in enumerate(lines):
        if line.startswith("  id ") and " progs " in line:
            rows = [re.split(r"\s{2,}", row.strip()) for row in lines[i + 1:i + 7]]
            found.append({row[0]: row for row in rows})
    return found


def test_the_demo_stores_every_sample_channel_over_two_passes():
    status, out = run_demo("--passes", "2")
    assert status == 0, out
    passes = tables(out)
    assert len(passes) == 2, out
    for table in passes:
        assert set(table) == DEMO_CHANNELS | {"radio"}, out
        for channel in DEMO_CHANNELS:
            _id, _uid, _tvgid, _source, _tz, progs, first, last, ttl, check, _title = table[channel]
            assert int(progs) > 0 and check == "ok", table[channel]
            assert 0 < int(ttl) <= 4000 and first <= last, table[channel]
        assert table["radio"][-2:] == ["ok", "(no tvgid: skipped)"]
    # Every packaging went through the real service: both unpacking commands ran.
    assert out.count("b''") == 4, out
    for path in ("/guide.xml", "/guide.xml.gz", "/channels.tar.gz"):
        assert out.count("http://127.0.0.1:8080%s: finished" % path) == 2, out
    assert "demo: OK: all 5 channels" in out
    # Its redis-server is gone once it has exited.
    pid = int(re.search(r"redis-server on 127\.0\.0\.1:6378 .*pid (\d+)\)", out).group(1))
    assert not os.path.exists("/proc/%d" % pid) or "redis" not in Path(
        "/proc/%d/comm" % pid).read_text()


def test_the_demo_fails_when_channels_get_no_programmes():
    # Only the plain guide: the channels of the archive and the gzip guide stay empty.
    status, out = run_demo("--sources", "plain")
    assert status == 1, out
    [table] = tables(out)
    for channel in ("cafe", "kino"):
        assert table[channel][9] == "ok", table[channel]
    for channel, source in (("news", "tar.gz"), ("sport", "tar.gz"), ("kids", "gzip")):
        assert table[channel][-2] == "WRONG", table[channel]
        assert "its %s source is not configured" % source in table[channel][-1]
    assert "demo: FAILED" in out


def test_the_demo_says_why_a_source_fails_a_channel_and_prints_waits_as_people_read_them():
    # The archive alone: its channels are stored, the others have no file and no guide.xml.
    status, out = run_demo("--sources", "tar.gz")
    assert status == 1, out
    lines = out.splitlines()
    failed = {}
    for i, line in enumerate(lines):
        if line.startswith("fail getting EPG for: "):
            failed[line.split(": ", 1)[1]] = lines[i + 1]
    assert set(failed) == {"cafe", "kino", "kids"}, out
    for name, (tvgid, home) in {"cafe": ("cafeexample", "plain"), "kino": ("kinoexample", "plain"),
                                "kids": ("kidsexample", "gzip")}.items():
        assert failed[name].startswith("demo:   why: %s (%s.example) has no guide in this source: "
                                       "this archive has no %s.xml" % (name, name, tvgid)), out
        assert failed[name].endswith("its %s source is not configured" % home), out
    assert "epg.main() asked to sleep 60 min." in out


def test_the_demo_fails_a_run_where_a_source_fails_a_channel_it_carries():
    spec = importlib.util.spec_from_file_location("demo_service", REPO / "scripts/demo_service.py")
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    now = demo.datetime.datetime(2021, 5, 1, 12)
    _, expected = demo.make_guides(now)
    notes = demo.FailureNotes(demo.CHANNELS, expected, ["plain", "gzip", "tar.gz"])
    for line, note in [
            ("http://127.0.0.1:8080/guide.xml: start", None),
            ("fail getting EPG for: kids", "demo:   why: kids (kids.example) has no guide in this "
             "source: this plain guide has no programmes for it; its guide comes from the gzip "
             "source"),
            ("fail getting EPG for: cafe", "demo:   UNEXPECTED: cafe (tvgid cafe.example) is in "
             "this source's guide"),
            ("fail getting EPG for: 105", "demo:   why: 105 (kids.example) has no guide in this "
             "source: this plain guide has no programmes for it; its guide comes from the gzip "
             "source"),
            ("fail getting EPG for: radio", "demo:   UNEXPECTED: radio is not a sample channel "
             "with a guide")]:
        assert notes.note(line) == note, line
    assert notes.unexplained == ["cafe in http://127.0.0.1:8080/guide.xml",
                                 "radio in http://127.0.0.1:8080/guide.xml"]
    assert demo.verdict(True, notes, 5) == 1


@pytest.mark.parametrize("privileges, messages", [
    (["--reuid=65534", "--regid=65534", "--clear-groups"], ["demo: needs root", "unshare"]),
    # root, but unable to make namespaces (as in an unprivileged container)
    (["--bounding-set=-sys_admin", "--inh-caps=-sys_admin"],
     ["demo: cannot make a private network and mount namespace", "CAP_SYS_ADMIN"]),
])
def test_the_demo_says_what_it_needs_when_it_cannot_run(privileges, messages):
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("setpriv (util-linux) is not installed")
    # A copy anyone can read, as the checkout may sit in a private home directory; the checks
    # come before the script needs anything else.
    copy = tempfile.mkdtemp()
    os.chmod(copy, 0o755)
    os.mkdir(os.path.join(copy, "scripts"), 0o755)
    shutil.copy(DEMO, os.path.join(copy, "scripts/demo"))
    env = {k: v for k, v in os.environ.items() if k != "EPG_PRIVATE_NAMESPACE"}
    env["EPG_DEMO_SKIP_BUILD"] = "1"
    try:
        result = subprocess.run([setpriv, *privileges, os.path.join(copy, "scripts/demo")],
                                env=env, capture_output=True, text=True, timeout=30)
    finally:
        shutil.rmtree(copy)
    assert result.returncode == 1, result.stderr
    for message in messages:
        assert message in result.stderr
    assert result.stdout == ""


@pytest.mark.parametrize("args, message", [
    (["--passes", "0"], "--passes takes a whole number from 1"),
    (["--passes", "x"], "--passes takes a whole number from 1"),
    (["--sources", "zip"], "--sources takes plain, gzip and/or tar.gz"),
    (["--frobnicate"], "unknown argument: --frobnicate"),
])
def test_the_demo_rejects_bad_arguments(args, message):
    status, out = run_demo(*args, namespace=False)
    assert status == 2
    assert message in out


# ---------------------------------------------------------------------------------------------
# Deployment files


def test_the_example_configuration_is_accepted_by_the_service(epg):
    os.makedirs(CONF_DIR)
    for name in ("broker.yml", "epg.yml"):
        shutil.copy(REPO / "deploy" / (name + ".example"), CONF_DIR + name)
    epg.load_conf()
    assert epg.SOURCES == {"https://guides.example.com/xmltv/all-channels.tar.gz",
                           "https://epg.example.org/guide.xml.gz",
                           "http://tv.example.net/listings/guide.xml?country=xx"}
    assert isinstance(epg.GBROKER, epg.StoreClient)


# ---------------------------------------------------------------------------------------------
# The package as installed by pip


def other_interpreter():
    """Debian's python3 when it differs from the one running the tests, else this one."""
    candidate = "/usr/bin/python3"
    if os.path.exists(candidate) and (
            os.path.realpath(candidate) != os.path.realpath(sys.executable)):
        return candidate
    return sys.executable


def clean_env(**extra):
    # Without the test's PYTHONPATH, which leads to the module of the development build.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1", **extra)
    return env


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A fresh venv with the package installed by pip from this checkout, offline: the build
    requirements come from the wheelhouse that scripts/test fills before entering the namespace."""
    wheelhouse = Path(os.environ.get("EPG_WHEELHOUSE", REPO / "build/wheelhouse"))
    if not any(wheelhouse.glob("*.whl")):
        pytest.fail("no build requirements in %s: scripts/test downloads them there before the "
                    "tests (this namespace has no network)" % wheelhouse)
    base = tmp_path_factory.mktemp("install")
    venv = base / "venv"
    started = time.monotonic()
    subprocess.run([other_interpreter(), "-m", "venv", str(venv)], check=True, timeout=120,
                   env=clean_env())
    result = subprocess.run(
        [str(venv / "bin/python"), "-m", "pip", "install", "--no-index", "--find-links",
         str(wheelhouse), "--config-settings=build-dir=%s" % (base / "build"), str(REPO)],
        capture_output=True, text=True, timeout=900, env=clean_env(), cwd=str(base))
    assert result.returncode == 0, (result.stdout + result.stderr)[-4000:]
    print("install check: venv and pip install took %.0f s" % (time.monotonic() - started))
    return venv


def test_the_installed_module_imports_from_the_venv(installed, tmp_path):
    code = "import epg, sys; print(epg.__file__); print(sys.version_info[:2])"
    result = subprocess.run([str(installed / "bin/python"), "-c", code], capture_output=True,
                            text=True, timeout=60, env=clean_env(), cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    path = result.stdout.splitlines()[0]
    assert path.startswith(str(installed) + "/lib/") and "/site-packages/epg." in path


def test_the_launcher_without_configuration_fails_naming_the_file(installed, tmp_path):
    shutil.rmtree(CONF_DIR, ignore_errors=True)
    result = subprocess.run([str(installed / "bin/epg")], capture_output=True, text=True,
                            timeout=60, env=clean_env(), cwd=str(tmp_path))
    assert result.returncode == 78  # EX_CONFIG: the unit does not restart on it
    assert result.stderr.splitlines() == [
        "INFO:root:EPG for Tavora started",
        "epg: configuration error: [Errno 2] No such file or directory: "
        "'/usr/local/etc/kel/broker.yml'"]


def test_the_installed_launcher_knows_its_version(installed, tmp_path):
    result = subprocess.run([str(installed / "bin/epg"), "--version"], capture_output=True,
                            text=True, timeout=60, env=clean_env(), cwd=str(tmp_path))
    version = re.search(r"project\(epg VERSION ([0-9.]+)",
                        (REPO / "CMakeLists.txt").read_text()).group(1)
    assert (result.returncode, result.stdout) == (0, "epg %s\n" % version)
    metadata = subprocess.run(
        [str(installed / "bin/python"), "-c",
         "import epg, importlib.metadata as m; print(epg.__version__, m.version('epg'))"],
        capture_output=True, text=True, timeout=60, env=clean_env(), cwd=str(tmp_path))
    assert metadata.stdout.split() == [version, version], metadata.stderr


def test_the_launcher_runs_a_pass_and_then_sleeps(installed, tmp_path, store, channel_service,
                                                  guide_server):
    shutil.rmtree("/tmp/kel", ignore_errors=True)
    guide_server.routes["/g.xml"] = Route(xmltv(
        [("c1.example", "20210501200000 +0200", "20210501213000 +0200", "Caf\u00e9 &amp; Co")]
    ).encode())
    channel_service.serve([{"tvgid": "c1.example", "uid": 7, "id": "seven"}])
    write_config([GUIDE_BASE + "/g.xml"])
    process = subprocess.Popen([str(installed / "bin/epg")], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=clean_env(),
                               cwd=str(tmp_path))
    out, err = interrupt_after_first_pass(process, lambda: store.get("guide:seven") is not None)
    assert out.splitlines() == [GUIDE_BASE + "/g.xml: start", GUIDE_BASE + "/g.xml: finished"]
    assert err.splitlines()[-1] == "epg: interrupted"
    [programme] = json.loads(store.get("guide:seven"))
    assert (programme["title"], programme["start"], programme["stop"]) == (
        "Caf\u00e9 & Co", "2021-05-01 18:00:00", "2021-05-01 19:30:00")
    assert store.get("guide:7") == store.get("guide:seven") and 0 < store.ttl("guide:7") <= 4000
