"""tests/e2e/run_in_namespace itself, nested in the namespace these tests run in: what it hides,
what it keeps, and a fresh clone under /tmp run through it, as a CI system that checks the
project out into /tmp does."""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from conftest import CONF_DIR

REPO = Path(__file__).resolve().parents[2]
WRAPPER = "tests/e2e/run_in_namespace"

# Run inside the nested namespace: what it sees of the two masked trees, and its own writes.
LOOK_AND_WRITE = r'''
import json, os, sys
seen = {"tmp": sorted(os.listdir("/tmp")), "etc": sorted(os.listdir("/usr/local/etc")),
        "readme": os.path.exists(sys.argv[1] + "/README.md")}
for path in ("/tmp/kel/epg/guide.xml", "/usr/local/etc/kel/broker.yml", "/tmp/inner.txt",
             os.path.join(os.environ["TMPDIR"], "inner.txt"), sys.argv[2] + "/inner.txt"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("inner")
print(json.dumps(seen))
'''


def run_wrapped(command, cwd, env=None, keep=(), wrapper=None):
    arguments = [str(wrapper or REPO / WRAPPER)]
    for directory in keep:
        arguments += ["--keep", str(directory)]
    return subprocess.run(arguments + list(command), cwd=str(cwd), env=env, capture_output=True,
                          text=True, timeout=60)


def read(path):
    with open(path) as f:
        return f.read()


def checkout_names_in_tmp():
    """The names in /tmp that lead to this checkout or its git directory, which stay visible."""
    git_dir = subprocess.run(["git", "-c", "safe.directory=*", "-C", str(REPO), "rev-parse",
                              "--path-format=absolute", "--git-common-dir"],
                             capture_output=True, text=True).stdout.strip()
    names = set()
    for path in (REPO, REPO.resolve()) + ((Path(git_dir), Path(git_dir).resolve()) if git_dir
                                          else ()):
        if len(path.parts) > 2 and path.parts[1] == "tmp":
            names.add(path.parts[2])
    return names


@pytest.fixture
def planted():
    """The service's directories and a marker, as this namespace's 'machine' has them."""
    shutil.rmtree("/tmp/kel", ignore_errors=True)
    shutil.rmtree(CONF_DIR, ignore_errors=True)
    for path in ("/tmp/kel/epg/guide.xml", CONF_DIR + "broker.yml", "/tmp/outer.txt"):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("outer")
    yield
    shutil.rmtree("/tmp/kel")
    shutil.rmtree(CONF_DIR)
    os.unlink("/tmp/outer.txt")


def test_the_service_paths_are_private_and_only_what_is_kept_is_shared(planted):
    kept = Path(tempfile.mkdtemp(prefix="kept ", dir="/tmp"))
    tmpdir = Path(tempfile.mkdtemp(prefix="tmpdir-", dir="/tmp"))
    before = sorted(os.listdir("/tmp"))
    try:
        result = run_wrapped([sys.executable, "-c", LOOK_AND_WRITE, str(REPO), str(kept)],
                             cwd=REPO, env=dict(os.environ, TMPDIR=str(tmpdir)), keep=[kept])
        assert result.returncode == 0, result.stderr
        seen = json.loads(result.stdout)
        # Inside: a fresh /tmp holding only the kept directories (and the checkout's path, when
        # it lies below /tmp), a fresh /usr/local/etc, and the checkout as it is.
        assert seen["tmp"] == sorted({kept.name, tmpdir.name} | checkout_names_in_tmp())
        assert seen["etc"] == []
        assert seen["readme"]
        # Outside: the kept directories got the writes, nothing else changed.
        assert read(kept / "inner.txt") == read(tmpdir / "inner.txt") == "inner"
        assert sorted(os.listdir("/tmp")) == before
        assert read("/tmp/kel/epg/guide.xml") == read(CONF_DIR + "broker.yml") == "outer"
        assert os.listdir("/tmp/kel/epg") == ["guide.xml"] and os.listdir(CONF_DIR) == [
            "broker.yml"]
    finally:
        shutil.rmtree(kept)
        shutil.rmtree(tmpdir)


@pytest.mark.parametrize("keep, cwd, message", [
    (["/tmp/kel/epg"], None, "cannot keep /tmp/kel/epg: /tmp/kel belongs to the service"),
    ([CONF_DIR], None, "cannot keep /usr/local/etc/kel: /usr/local/etc/kel belongs to the service"),
    # The working directory is kept unless asked otherwise: not when it is the service's.
    ([], "/tmp/kel", "cannot keep /tmp/kel: /tmp/kel belongs to the service"),
    (["/tmp/no-such-dir"], None, "--keep /tmp/no-such-dir: not a directory"),
])
def test_the_service_directories_cannot_be_kept(planted, keep, cwd, message):
    result = run_wrapped(["touch", "/tmp/kel/ran"], cwd=cwd or REPO, keep=keep)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "run_in_namespace: %s\n" % message
    assert os.listdir("/tmp/kel") == ["epg"]


def clone_with_build(destination):
    """A clone of this checkout's HEAD, with the working tree's uncommitted changes to tracked
    files applied (so that it runs the wrapper under test: a clean checkout, as in CI, has
    none), the module under test copied into its build directory, and a .venv of its own."""
    git = ["git", "-c", "safe.directory=*"]
    subprocess.run(git + ["clone", "-q", str(REPO), str(destination)], check=True, timeout=60)
    head = subprocess.run(git + ["-C", str(REPO), "rev-parse", "HEAD"], check=True,
                          capture_output=True, text=True).stdout.strip()
    subprocess.run(git + ["-C", str(destination), "checkout", "-q", "--detach", head], check=True)
    changes = subprocess.run(git + ["-C", str(REPO), "diff", "--binary", "HEAD"], check=True,
                             capture_output=True).stdout
    if changes:
        subprocess.run(git + ["-C", str(destination), "apply"], input=changes, check=True)
    module = Path(importlib.util.find_spec("epg").origin)
    (destination / "build/dev/python").mkdir(parents=True)
    shutil.copy2(module, destination / "build/dev/python")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(destination / ".venv")],
                   check=True, timeout=60)
    return destination / "build/dev/python" / module.name


IMPORT = ("import epg, json, os, sys; print(json.dumps([epg.__file__, sys.prefix, os.getcwd(), "
          "os.path.exists('/tmp/outer.txt')]))")


@pytest.mark.parametrize("name, link", [
    ("epg-clone", False),
    ("epg clone with spaces", False),
    ("epg-clone-behind-a-link", True),  # the checkout reached through a symlink in /tmp
], ids=["plain", "spaces", "symlink"])
def test_a_clone_under_tmp_keeps_its_venv_and_build_in_the_namespace(planted, name, link):
    parent = Path(tempfile.mkdtemp(prefix="ci ", dir="/tmp"))
    try:
        checkout = parent / name
        module = clone_with_build(checkout)
        if link:
            (parent / "link").symlink_to(checkout)
            checkout = parent / "link"
        # As a CI job would: from the checkout, through the clone's own wrapper and venv.
        env = {k: v for k, v in os.environ.items() if k != "EPG_PRIVATE_NAMESPACE"}
        env.update(PWD=str(checkout), PYTHONPATH=str(checkout / "build/dev/python"))
        result = run_wrapped([".venv/bin/python", "-c", IMPORT], cwd=checkout, env=env,
                             wrapper=checkout / WRAPPER)
        assert result.returncode == 0, result.stderr
        imported, prefix, cwd, outer_visible = json.loads(result.stdout)
        assert imported == str(checkout / "build/dev/python" / module.name)
        assert os.path.samefile(imported, module)
        assert os.path.samefile(prefix, checkout / ".venv") and os.path.samefile(cwd, checkout)
        assert not outer_visible
    finally:
        shutil.rmtree(parent)
