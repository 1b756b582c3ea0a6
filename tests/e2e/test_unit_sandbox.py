"""The systemd unit: it verifies, its exposure stays low, and the work of a pass still succeeds
inside the system-call filter it declares (built from the unit file by unit_syscall_filter and run
as an unprivileged user, as the unit's User= runs it): the unpacking programs, and one whole pass
of the module."""

import bz2
import importlib.util
import json
import lzma
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

import pytest

from conftest import (GUIDE_BASE, Route, gzipped, interrupt_after_first_pass, tar_gz, write_config,
                      xmltv)

REPO = Path(__file__).resolve().parents[2]
UNIT = REPO / "deploy/epg.service"
NOBODY = 65534
MAX_EXPOSURE = 1.5

pytestmark = pytest.mark.skipif(shutil.which("systemd-analyze") is None,
                                reason="systemd-analyze is not installed (Debian package systemd)")


def test_the_systemd_unit_verifies_cleanly():
    # The launcher must exist for the check: a stand-in, on a tmpfs over /opt in a mount
    # namespace of its own. Unknown or misspelt settings are only warned about, so any output fails.
    script = ('mount -t tmpfs tmpfs /opt && mkdir -p /opt/epg/venv/bin && '
              'ln -s /bin/true /opt/epg/venv/bin/epg && exec "$0" verify "$1"')
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                             shutil.which("systemd-analyze"), str(UNIT)],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_the_systemd_unit_exposure_stays_at_most_1_5():
    result = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                             "--threshold=%d" % round(MAX_EXPOSURE * 10), str(UNIT)],
                            capture_output=True, text=True, timeout=60)
    found = re.search(r"Overall exposure level for epg\.service: (\d+\.\d+)", result.stdout)
    assert found, result.stdout + result.stderr
    print("systemd-analyze security: exposure %s" % found.group(1))
    assert float(found.group(1)) <= MAX_EXPOSURE, result.stdout
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.fixture
def sandbox():
    """A directory the unprivileged user owns, holding copies of the filter program and the unit
    (the checkout itself may not be readable by that user); run(argv) runs argv there as that
    user under the unit's filter."""
    tmp_path = Path(tempfile.mkdtemp())  # not under pytest's, which only root may enter
    os.chmod(tmp_path, 0o755)
    shutil.copy(REPO / "tests/e2e/unit_syscall_filter", tmp_path / "unit_syscall_filter")
    shutil.copy(UNIT, tmp_path / "epg.service")
    work = tmp_path / "work"
    work.mkdir()
    os.chown(work, NOBODY, NOBODY)

    def command(*argv, filtered=True):
        wrapper = ["/usr/bin/python3", str(tmp_path / "unit_syscall_filter"),
                   str(tmp_path / "epg.service")] if filtered else []
        return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                *wrapper, *argv]

    def run(*argv, filtered=True):
        return subprocess.run(command(*argv, filtered=filtered), cwd=str(work),
                              capture_output=True, text=True, timeout=60)

    run.command = command
    run.work = work
    run.base = tmp_path
    yield run
    shutil.rmtree(tmp_path)


PAYLOAD = b"<tv>guide</tv>\n" * 100


def write(name, data):
    def make(directory):
        (directory / name).write_bytes(data)
        return name
    return make


def compressed_tar(compressor, suffix):
    """A tar of c1example.xml (holding PAYLOAD), compressed by the given program."""
    def make(directory):
        (directory / "c1example.xml").write_bytes(PAYLOAD)
        subprocess.run(["tar", "-cf", "a.tar", "c1example.xml"], cwd=directory, check=True)
        subprocess.run([compressor, "-q", "a.tar"], cwd=directory, check=True)
        for name in ("c1example.xml", "a.tar"):  # zstd keeps its input
            (directory / name).unlink(missing_ok=True)
        return "a.tar" + suffix
    return make


def zip_of(name, member):
    def make(directory):
        with zipfile.ZipFile(directory / name, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr(member, PAYLOAD)
        return name
    return make


def untar(name):
    return ["tar", "-xf", name, "-C", "."]


@pytest.mark.parametrize("make, argv, produced", [
    # The service's own commands, as it runs them.
    pytest.param(write("guide.xml.gz", gzipped(PAYLOAD)), lambda name: ["gzip", "-fdk", name],
                 "guide.xml", id="gzip-fdk"),
    pytest.param(write("m.tar.gz", tar_gz({"c1example.xml": PAYLOAD})), untar, "c1example.xml",
                 id="tar-gz"),
    # What tar runs by itself for an archive that turns out to be compressed otherwise, and the
    # other unpackers a guide might one day need.
    pytest.param(compressed_tar("xz", ".xz"), untar, "c1example.xml", id="tar-xz"),
    pytest.param(compressed_tar("zstd", ".zst"), untar, "c1example.xml", id="tar-zst"),
    pytest.param(compressed_tar("bzip2", ".bz2"), untar, "c1example.xml", id="tar-bz2"),
    pytest.param(write("g.xml.xz", lzma.compress(PAYLOAD)), lambda name: ["xz", "-dk", name],
                 "g.xml", id="xz"),
    pytest.param(write("g.xml.bz2", bz2.compress(PAYLOAD)), lambda name: ["bzip2", "-dk", name],
                 "g.xml", id="bzip2"),
    pytest.param(write("g.xml.zst", subprocess.run(["zstd", "-q", "-c"], input=PAYLOAD,
                                                    capture_output=True).stdout
                       if shutil.which("zstd") else b""),
                 lambda name: ["zstd", "-dq", name], "g.xml", id="zstd"),
    pytest.param(zip_of("g.zip", "g.xml"), lambda name: ["unzip", "-q", name], "g.xml",
                 id="unzip"),
])
def test_unpacking_works_inside_the_units_system_call_filter(sandbox, make, argv, produced):
    program = argv("x")[0]
    if shutil.which(program) is None:
        pytest.skip("%s is not installed" % program)
    name = make(sandbox.work)
    for path in sandbox.work.iterdir():
        os.chown(path, NOBODY, NOBODY)
    result = sandbox(*argv(name))
    assert (result.returncode, result.stderr) == (0, ""), result
    output = sandbox.work / produced
    assert output.read_bytes() == PAYLOAD
    assert output.stat().st_uid == NOBODY


@pytest.mark.parametrize("argv, refused", [
    # @privileged: changing an owner, even to one's own uid
    (["/usr/bin/python3", "-c", "import os; open('f', 'w'); os.chown('f', %d, %d)"
      % (NOBODY, NOBODY)], "PermissionError"),
    # @resources: lowering one's own priority
    (["nice", "-n", "5", "true"], "Operation not permitted"),
])
def test_the_filter_refuses_what_the_unit_takes_away(sandbox, argv, refused):
    # Outside the filter, the same command works: the refusal comes from the filter. (nice only
    # warns when it cannot, and runs the command all the same.)
    unfiltered = sandbox(*argv, filtered=False)
    assert (unfiltered.returncode, unfiltered.stderr) == (0, ""), unfiltered
    result = sandbox(*argv)
    assert refused in result.stderr, result


def test_a_whole_pass_works_inside_the_units_system_call_filter(sandbox, store, channel_service,
                                                                guide_server):
    # The module under test, copied where the unprivileged user can read it, run by Debian's
    # python3 (the interpreter of the test venv may sit in a private home directory).
    module = importlib.util.find_spec("epg").origin
    version = subprocess.run(["/usr/bin/python3", "-c", "import sys; print(sys.version_info[:2])"],
                             capture_output=True, text=True).stdout.strip()
    if version != str(tuple(sys.version_info[:2])):
        pytest.skip("Debian's python3 is %s, the module is built for %s"
                    % (version, tuple(sys.version_info[:2])))
    lib = sandbox.base / "lib"
    lib.mkdir(mode=0o755)
    shutil.copy(module, lib)
    shutil.rmtree("/tmp/kel", ignore_errors=True)
    # Both sources carry the same programmes: a per-channel file that an archive unpacked stays
    # in the work directory and takes precedence over a later guide.xml, so that which source
    # delivers a channel depends on the order of the set of sources, and the result must not.
    one = ("c1.example", "20210501200000", "20210501210000", "One")
    two = ("c2.example", "20210501200000", "20210501210000", "Two")
    guide_server.routes["/all.tar.gz"] = Route(tar_gz({
        "c1example.xml": xmltv([one]).encode(), "c2example.xml": xmltv([two]).encode()}))
    guide_server.routes["/guide.xml.gz"] = Route(gzipped(xmltv([one, two]).encode()))
    channel_service.serve([{"tvgid": "c1.example", "uid": 1, "id": "one"},
                           {"tvgid": "c2.example", "uid": 2, "id": "two"}])
    sources = [GUIDE_BASE + "/all.tar.gz", GUIDE_BASE + "/guide.xml.gz"]
    write_config(sources)
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(lib), "LANG": "C.UTF-8"}
    process = subprocess.Popen(sandbox.command("/usr/bin/python3", "-c", "import epg; epg.main()"),
                               cwd=str(sandbox.work), env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    out, err = interrupt_after_first_pass(
        process,
        lambda: all(store.get(key) not in (None, "[]") for key in ("guide:one", "guide:two")))
    # Both unpacking commands ran and printed nothing; no channel failed.
    assert sorted(out.splitlines()) == sorted(
        ["%s: %s" % (s, word) for s in sources for word in ("start", "finished")] + ["b''"] * 2)
    assert [p["title"] for p in json.loads(store.get("guide:one"))] == ["One"]
    assert [p["title"] for p in json.loads(store.get("guide:two"))] == ["Two"]
    assert os.stat("/tmp/kel/epg").st_uid == NOBODY
