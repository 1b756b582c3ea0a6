"""The wheel of scripts/wheel on a machine that has none of the C++ libraries: a fresh Debian 12
root with only its base system and python3-venv (tests/e2e/make_debian_root, which scripts/test
runs before entering the namespace). Each command runs chrooted into an overlay of that root, so
the root itself stays as made and is reused by the next run; the overlay shares the test's network
namespace, so the service inside reaches the fixtures' redis-server, channel service and guide
server on 127.0.0.1."""

import json
import os
import re
import subprocess
import time
import zipfile
from pathlib import Path

import pytest

from conftest import GUIDE_BASE, REDIS_PASSWORD, Route, interrupt_after_first_pass, tar_gz, xmltv

REPO = Path(__file__).resolve().parents[2]
ROOT = Path(os.environ.get("EPG_DEBIAN_ROOT", REPO / "build/debian12-root"))
ROOT_ENV = ["env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/root",
            "LANG=C.UTF-8"]
# Debian packages that a source build needs at run time and that a base system does not have.
LIBRARY_PACKAGES = ("libyaml-0-2", "libhiredis0.14", "libcurl4")


class DebianRoot:
    """An overlay over ROOT whose changes live in a directory of the test (on the namespace's
    tmpfs)."""

    def __init__(self, base):
        self.upper, self.work, self.merged = base / "upper", base / "work", base / "merged"
        for d in (self.upper, self.work, self.merged):
            d.mkdir()

    def file(self, path):
        """Where to write a file that the root then has at `path` (an absolute path)."""
        target = self.upper / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        return target

    def command(self, *argv):
        # A mount namespace per command: the overlay and /proc exist only while it runs.
        script = ('mount -t overlay overlay -o "lowerdir=$1,upperdir=$2,workdir=$3" "$4" && '
                  'mount -t proc proc "$4/proc" && root=$4 && shift 4 && exec chroot "$root" "$@"')
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                str(ROOT), str(self.upper), str(self.work), str(self.merged), *ROOT_ENV, *argv]

    def run(self, *argv, timeout=120):
        return subprocess.run(self.command(*argv), capture_output=True, text=True,
                              timeout=timeout)


@pytest.fixture(scope="module")
def wheel(dev_wheel):
    return dev_wheel


def stored(store, key):
    value = store.get(key)
    return value is not None and json.loads(value) != []


def test_the_wheel_installs_and_runs_a_pass_on_a_bare_debian(wheel, tmp_path, store,
                                                             channel_service, guide_server):
    if not (ROOT / ".complete").exists():
        pytest.fail("no Debian root at %s: scripts/test makes it with tests/e2e/make_debian_root "
                    "before entering the namespace (it needs the Debian mirror)" % ROOT)
    started = time.monotonic()
    root = DebianRoot(tmp_path)
    # What makes the check worth having: the root lacks the libraries the module links.
    listed = root.run("dpkg-query", "-W", "-f=${Package} ${Status}\n")
    assert listed.returncode == 0, listed.stderr
    installed = {line.split()[0] for line in listed.stdout.splitlines()
                 if line.endswith(" installed")}
    assert "python3-venv" in installed
    assert not installed & set(LIBRARY_PACKAGES), installed & set(LIBRARY_PACKAGES)

    root.file("/root/" + wheel.name).write_bytes(wheel.read_bytes())
    result = root.run("sh", "-c", "python3 -m venv /opt/epg/venv && /opt/epg/venv/bin/pip install "
                      "-q --no-index --disable-pip-version-check /root/" + wheel.name)
    assert result.returncode == 0, result.stdout + result.stderr

    version = root.run("/opt/epg/venv/bin/epg", "--version", timeout=60)
    assert version.returncode == 0, version.stderr
    assert version.stdout.strip() == "epg 1.0.0", version
    imported = root.run("/opt/epg/venv/bin/python", "-c", "import epg; print(epg.__file__)")
    assert imported.returncode == 0, imported.stderr
    assert imported.stdout.startswith("/opt/epg/venv/lib/python3"), imported.stdout

    # A configuration error crosses from the bundled YAML parser through the module to the
    # launcher: status 78 and the message, not a crash of the runtime.
    root.file("/usr/local/etc/kel/broker.yml").write_text("b8_pass: !!python/tuple [a]\n")
    refused = root.run("/opt/epg/venv/bin/epg", "--once", timeout=60)
    assert refused.returncode == 78, refused
    assert refused.stderr.endswith(
        "epg: configuration error: /usr/local/etc/kel/broker.yml: tag "
        "'tag:yaml.org,2002:python/tuple' is not allowed (line 1, column 10)\n"), refused.stderr

    # One real pass through the archive path (the root's own tar and gzip) and a plain guide.
    # Both carry the same programmes: a per-channel file that the archive unpacked takes
    # precedence over a later guide.xml, so which source delivers a channel depends on the order
    # of the set of sources, and the result must not. (A per-channel file is named after the tvgid
    # without its dots.)
    cafe = ("c1.example", "20210501200000 +0200", "20210501213000 +0200", "Caf\u00e9 &amp; Co")
    news = ("c2.example", "20210501200000", "20210501203000", "Late news")
    guide_server.routes["/all.tar.gz"] = Route(tar_gz({
        "c1example.xml": xmltv([cafe]).encode(), "c2example.xml": xmltv([news]).encode()}))
    guide_server.routes["/guide.xml"] = Route(xmltv([cafe, news]).encode())
    channel_service.serve([{"tvgid": "c1.example", "uid": 7, "id": "seven"},
                           {"tvgid": "c2.example", "uid": 8, "id": "eight"}])
    sources = [GUIDE_BASE + "/all.tar.gz", GUIDE_BASE + "/guide.xml"]
    root.file("/usr/local/etc/kel/broker.yml").write_text(
        "b8_pass: %s\n" % json.dumps(REDIS_PASSWORD))
    root.file("/usr/local/etc/kel/epg.yml").write_text(
        "sources:\n" + "".join("  - %s\n" % s for s in sources))
    process = subprocess.Popen(root.command("/opt/epg/venv/bin/epg"), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    out, err = interrupt_after_first_pass(
        process, lambda: stored(store, "guide:seven") and stored(store, "guide:eight"))
    assert sorted(out.splitlines()) == sorted(
        ["%s: %s" % (s, word) for s in sources for word in ("start", "finished")] + ["b''"]), out
    assert err.endswith("epg: interrupted\n"), err
    [programme] = json.loads(store.get("guide:seven"))
    assert (programme["title"], programme["start"], programme["stop"]) == (
        "Caf\u00e9 & Co", "2021-05-01 18:00:00", "2021-05-01 19:30:00")
    [programme] = json.loads(store.get("guide:eight"))
    assert (programme["title"], programme["start"]) == ("Late news", "2021-05-01 20:00:00")
    print("fresh-root check: venv, install and pass took %.0f s" % (time.monotonic() - started))


def symbol_versions(path, prefix):
    """The versions (as tuples) of the symbols that the ELF file at path asks others for, of
    one family (GLIBC, GLIBCXX, CXXABI)."""
    table = subprocess.run(["objdump", "-T", str(path)], capture_output=True, text=True,
                           check=True).stdout
    return {tuple(int(n) for n in v.split("."))
            for v in re.findall(r"\*UND\*\s+\S+\s+\(?%s_([0-9.]+)\)?" % prefix, table)}


def test_the_wheel_needs_of_the_system_only_glibc_2_34_and_no_cxx_runtime(wheel, tmp_path):
    """The tag is set by the C library: the module carries its own libstdc++ (no GLIBCXX or
    CXXABI symbol, no libstdc++ among its needs) and exports nothing but its entry point; the
    bundled libraries are C (libyaml among them) and need no libstdc++ at all."""
    assert wheel.name.endswith("-manylinux_2_34_x86_64.whl"), wheel.name
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(tmp_path)
    [module] = tmp_path.glob("epg.cpython-*.so")
    dynamic = subprocess.run(["readelf", "-d", "-W", str(module)], capture_output=True,
                             text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic)
    assert "libc.so.6" in needed and not [n for n in needed if n.startswith("libstdc++")], needed
    assert max(symbol_versions(module, "GLIBC")) <= (2, 34)
    assert symbol_versions(module, "GLIBCXX") == set() == symbol_versions(module, "CXXABI")
    table = subprocess.run(["objdump", "-T", str(module)], capture_output=True, text=True,
                           check=True).stdout
    exported = [line.split()[-1] for line in table.splitlines()
                if re.match(r"[0-9a-f]{16} g ", line) and "*UND*" not in line]
    assert exported == ["PyInit_epg"], exported
    bundled = list((tmp_path / "epg.libs").iterdir())
    assert [lib for lib in bundled if lib.name.startswith("libyaml-0")], bundled
    for library in bundled:
        assert symbol_versions(library, "GLIBCXX") == set(), library.name
        assert not symbol_versions(library, "GLIBC") or \
            max(symbol_versions(library, "GLIBC")) <= (2, 34), library.name


def test_scripts_wheel_builds_for_each_supported_cpython_it_finds(tmp_path):
    """Which interpreters `scripts/wheel` takes, without building: pyenv's newest of a version,
    never one that is not the version its name says, nor one outside 3.8 to 3.13."""
    def fake(path, version):
        # Answers the version question as that CPython would; pip and venv "work".
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#!/bin/sh\ncase \"$*\" in *version_info*) echo %s ;; esac\n" % version)
        path.chmod(0o755)
        return str(path)

    versions = tmp_path / "pyenv/versions"
    older = fake(versions / "3.12.2/bin/python3.12", "3.12")
    newest = fake(versions / "3.12.10/bin/python3.12", "3.12")
    liar = fake(versions / "3.13.1/bin/python3.13", "3.10")
    env = dict(os.environ, PYENV_ROOT=str(tmp_path / "pyenv"))
    listed = subprocess.run([str(REPO / "scripts/wheel"), "--pythons"], capture_output=True,
                            text=True, timeout=60, env=env, cwd=str(REPO))
    assert listed.returncode == 0, listed.stderr
    found = dict(line.split(" ", 1) for line in listed.stdout.splitlines())
    assert set(found) <= {"3.8", "3.9", "3.10", "3.11", "3.12", "3.13"}, found
    assert found["3.12"] == newest and older not in found.values(), found
    assert liar not in found.values(), found

    for version in ("3.7", "3.14"):
        python = fake(tmp_path / ("python" + version), version)
        result = subprocess.run([str(REPO / "scripts/wheel"), "-w", str(tmp_path / "out")],
                                capture_output=True, text=True, timeout=60, cwd=str(REPO),
                                env=dict(os.environ, PYTHON=python))
        assert (result.returncode, result.stdout) == (2, ""), result
        assert "the module supports 3.8 to 3.13" in result.stderr, result.stderr
