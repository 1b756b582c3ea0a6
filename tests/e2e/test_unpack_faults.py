"""Faults injected into whole service passes over real tar, gzip, bsdtar, HTTP and Redis: truncated
and full-disk unpacking and downloads, hostile archive members, an encrypted zip, a guide
compressed three times, a writable or swapped work directory, an empty answer, Ctrl-C while gzip
runs. Each row runs two passes of main() and checks the work directory byte for byte, the keys in
Redis, the output lines, the WARNING records, the descriptors left open, that nothing outside
the work directory was opened, read or written, and how long the faulty pass took."""

import ctypes
import dataclasses
import functools
import io
import json
import logging
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
from typing import Callable, Optional

import pytest

from conftest import (GUIDE_BASE, WORK_DIR, Route, gzipped, run_passes, without_health_records,
                      write_config, xmltv)

OUTSIDE = "/tmp/outside/"
NOBODY = 65534


def guide(channel, title):
    return xmltv([(channel, "20210501200000 +0000", "20210501210000 +0000", title)]).encode()


def stored(title):
    return json.dumps([{"title": title, "subtitle": "", "start": "2021-05-01 20:00:00",
                        "stop": "2021-05-01 21:00:00", "desc": "", "category": "",
                        "rating": ""}])


def big_guide(channel, title, size):
    """A guide of about `size` bytes that gzip shrinks to a few KB."""
    filler = "<!-- %s -->\n" % ("x" * 1000)
    body = xmltv([(channel, "20210501200000 +0000", "20210501210000 +0000", title)])
    return body.replace("</tv>", filler * (size // len(filler)) + "</tv>").encode()


def tar_of(*members):
    """A .tar.gz from (name, kind, payload, mode): kind is file (payload: bytes), dir, symlink or
    hardlink (payload: the link target), fifo, chr or blk (payload: (major, minor))."""
    buf = io.BytesIO()
    kinds = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
             "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE,
             "blk": tarfile.BLKTYPE}
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, kind, payload, mode in members:
            info = tarfile.TarInfo(name)
            info.type = kinds[kind]
            info.mode = mode
            info.mtime = 1600000000
            data = None
            if kind == "file":
                info.size = len(payload)
                data = io.BytesIO(payload)
            elif kind in ("symlink", "hardlink"):
                info.linkname = payload
            elif kind in ("chr", "blk"):
                info.devmajor, info.devminor = payload
            tar.addfile(info, data)
    return buf.getvalue()


def file_member(name, data, mode=0o644):
    return (name, "file", data, mode)


class Accesses:
    """Every open, read, write, creation or removal inside some directories, seen with inotify."""

    MASK = 0xfff  # IN_ACCESS ... IN_MOVE_SELF

    def __init__(self, paths):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0
        self.paths = {}
        for path in paths:
            wd = self.libc.inotify_add_watch(self.fd, path.encode(), self.MASK)
            assert wd >= 0, path
            self.paths[wd] = path

    def events(self):
        found = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return found
            offset = 0
            while offset < len(data):
                wd, mask, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
                found.append((self.paths.get(wd), name, mask))
                offset += 16 + length

    def close(self):
        os.close(self.fd)


def snapshot(root):
    """Everything below root: files by content, directories by mode, other entries by kind."""
    tree = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            key = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    tree[key] = f.read()
            elif stat.S_ISDIR(st.st_mode):
                tree[key + "/"] = oct(stat.S_IMODE(st.st_mode))
            elif stat.S_ISLNK(st.st_mode):
                tree[key] = "-> " + os.readlink(path)
            else:
                tree[key] = "kind %o" % stat.S_IFMT(st.st_mode)
    return tree


def redis_state(store):
    return {key: store.get(key) for key in sorted(store.keys("guide:*"))}


AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


@functools.lru_cache(maxsize=None)
def nobody_python():
    """An interpreter that nobody may run, or None. The code it runs needs only the standard
    library: the system's python3 first, as the test's own may live (or find its libpython)
    under a directory only root may enter, such as pyenv's in /root."""
    for candidate in ("/usr/bin/python3", sys.executable):
        probe = subprocess.run(AS_NOBODY + [candidate, "-c", "print('ran')"],
                               capture_output=True, text=True, timeout=60)
        if probe.stdout.strip() == "ran":
            return candidate
    return None


@pytest.fixture(scope="module")
def nobody_epg(tmp_path_factory):
    """The command line before LOAD_ONE_SOURCE that runs the module just built as the
    unprivileged user nobody, with the environment it needs; the test is skipped, saying why,
    when nobody can run it. The checkout, its build and its interpreter may all live where
    nobody may not enter (a clone under /root, mode 0700, or pyenv's Python there), so the
    module is copied into a directory of its own that anyone may read, and the interpreter is
    the first of the test's own (the venv's base) and the system's python3 that nobody may run
    and that imports the copy."""
    import epg
    directory = tempfile.mkdtemp(prefix="epg-for-nobody-", dir="/tmp")
    os.chmod(directory, 0o755)
    shutil.copy2(epg.__file__, directory)
    os.chmod(os.path.join(directory, os.path.basename(epg.__file__)), 0o755)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
           "PYTHONPATH": directory}
    tried = []
    try:
        for python in dict.fromkeys([os.path.realpath(sys.executable),
                                     getattr(sys, "_base_executable", sys.executable),
                                     "/usr/bin/python3"]):
            probe = subprocess.run(AS_NOBODY + [python, "-c", "import epg; print('ran')"],
                                   capture_output=True, text=True, timeout=60, env=env,
                                   cwd="/")
            if probe.stdout.strip() == "ran":
                yield AS_NOBODY + [python, "-c", LOAD_ONE_SOURCE], env
                return
            tried.append("%s: %s" % (python, (probe.stderr.strip().splitlines() or
                                              ["status %d" % probe.returncode])[-1]))
        pytest.skip("uid %d can run no interpreter that imports the module (%s)"
                    % (NOBODY, "; ".join(tried)))
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def run_as_nobody(nobody_epg, *args):
    argv, env = nobody_epg
    run = subprocess.run(argv + list(args), capture_output=True, text=True, env=env, cwd="/")
    lines = run.stdout.strip().splitlines()
    assert lines, "nothing printed (status %d): %s" % (run.returncode, run.stderr)
    return json.loads(lines[-1])


def as_nobody(code):
    """Runs Python code as the unprivileged user nobody; returns what it prints."""
    return run_python(code, AS_NOBODY, nobody_python())


def run_python(code, prefix=(), python=sys.executable):
    # No timeout: waiting with one polls with time.sleep, which a pass has replaced.
    return subprocess.run(list(prefix) + [python, "-c", code], capture_output=True,
                          text=True).stdout.strip()


SWAP = """
import os
try:
    os.rename("/tmp/kel/epg", "/tmp/kel/old")
    os.symlink("/tmp/outside", "/tmp/kel/epg")
    print("swapped")
except OSError as e:
    print(type(e).__name__)
"""

def zip_of(members, password=None):
    """A zip of {name: bytes}, made by Info-ZIP's zip (which encrypts with a password)."""
    with tempfile.TemporaryDirectory() as tmp:
        for name, data in members.items():
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(data)
        command = ["zip", "-q", "-X"] + (["-P", password] if password else []) + ["all.zip"]
        subprocess.run(command + sorted(members), cwd=tmp, check=True)
        with open(os.path.join(tmp, "all.zip"), "rb") as f:
            return f.read()


def open_descriptors():
    """What this process has open, by kind: a leaked file, directory or pipe shows as one more
    of its kind. Sockets are left out: the test's servers and the Redis connection come and go
    between passes."""
    kinds = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue  # the listing's own descriptor
        if target.startswith("socket:"):
            continue
        kind = re.sub(r"^(pipe|anon_inode):.*", r"\1", target)
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


C1 = {"tvgid": "c1", "uid": 1, "id": "one"}
C2 = {"tvgid": "c2", "uid": 2, "id": "two"}
TAR_COMMAND = ("Command 'tar -xf multiple.tar.gz -C members --no-same-owner "
               "--no-same-permissions --no-overwrite-dir' returned non-zero exit status 2: ")
GZIP_COMMAND = "Command 'gzip -fdk guide.xml.gz' returned non-zero exit status 1: "
NO_GUIDE = [re.escape("[Errno 2] No such file or directory: '/tmp/kel/epg/guide.xml'"),
            "fail getting EPG for: two"]
NO_SPACE = re.escape("no space left on the work directory's filesystem: ")
SAME = object()  # as after the first pass
FIN = ".*: finished"

# Pass-1 archive bodies shared by rows.
TAR_ONE = tar_of(file_member("c1.xml", guide("c1", "one")))
BIG_RANDOM = xmltv(["<!-- %s -->" % os.urandom(150000).hex()]).encode()


@dataclasses.dataclass
class Fault:
    name: str
    path: str                      # the source's URL path on the guide server
    first: object                  # pass 1: the body (or Route) served
    second: object                 # pass 2: the body (or Route) with the fault
    output1: list                  # lines of pass 1 after "start"; regular expressions
    output2: list                  # lines of pass 2 after "start"; regular expressions
    files: object = SAME           # work directory after pass 2 (SAME: as after pass 1)
    redis: object = SAME           # {key: value} after pass 2 (SAME: as after pass 1)
    warnings: list = dataclasses.field(default_factory=list)
    channels: list = dataclasses.field(default_factory=lambda: [C1])
    prepare: Optional[Callable] = None  # before pass 1, given the test's request
    work_dir: str = WORK_DIR       # where the checked directory is afterwards
    modes: dict = dataclasses.field(default_factory=lambda: {"/tmp/kel": 0o700,
                                                              WORK_DIR: 0o700})
    another_user: bool = False     # the row runs Python as nobody
    url: str = GUIDE_BASE
    seconds: float = 10.0


def mount_small_disk(request):
    os.makedirs("/tmp/kel", mode=0o700)
    os.mkdir(WORK_DIR, 0o700)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0700", "tmpfs", WORK_DIR],
                   check=True)
    request.addfinalizer(lambda: subprocess.run(["umount", "-l", WORK_DIR], check=True))


def mount_disk_without_inode_count(request):
    """A real file system that counts no inodes (statvfs f_files 0, f_ffree 0), as tmpfs with
    nr_inodes=0 does: with room to spare, it is no full disk."""
    os.makedirs("/tmp/kel", mode=0o700)
    os.mkdir(WORK_DIR, 0o700)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,nr_inodes=0,mode=0700", "tmpfs",
                    WORK_DIR], check=True)
    request.addfinalizer(lambda: subprocess.run(["umount", "-l", WORK_DIR], check=True))
    fs = os.statvfs(WORK_DIR)
    assert (fs.f_files, fs.f_ffree) == (0, 0) and fs.f_bavail * fs.f_frsize > 32 << 20


def writable_work_dir(request):
    os.makedirs(WORK_DIR)
    os.chmod("/tmp/kel", 0o777)
    os.chmod(WORK_DIR, 0o777)
    with open(WORK_DIR + "guide.xml", "wb") as f:
        f.write(guide("c1", "old"))


def planted_by_nobody(request):
    os.makedirs(WORK_DIR, mode=0o700)
    os.chmod(WORK_DIR, 0o777)
    printed = as_nobody("open('/tmp/kel/epg/c1.xml', 'wb').write(%r); print('planted')"
                        % guide("c1", "PLANTED"))
    assert printed == "planted"


SWAPS = []


def swap_as(user):
    def swap():
        if user == "nobody":
            SWAPS.append(as_nobody(SWAP))
        else:
            SWAPS.append(run_python(SWAP))
    return swap


def writable_parent(request):
    os.makedirs("/tmp/kel", mode=0o777)
    os.chmod("/tmp/kel", 0o777)


FAULTS = [
    Fault("truncated-gzip", "/g.xml.gz", gzipped(guide("c1", "one")),
          gzipped(BIG_RANDOM)[:100000],
          ["b''", FIN], [GZIP_COMMAND + "gzip: guide.xml.gz: unexpected end of file"]),
    Fault("truncated-tar", "/a.tar.gz", TAR_ONE,
          # c1.xml is complete in the staging directory when the input runs out.
          tar_of(file_member("c1.xml", guide("c1", "new")),
                 file_member("c2.xml", BIG_RANDOM))[:100000],
          ["b''", FIN], [TAR_COMMAND + "gzip: stdin: unexpected end of file"]),
    # A file system that counts no inodes has not run out of them: the failure is the program's.
    Fault("truncated-gzip-no-inode-count", "/g.xml.gz", gzipped(guide("c1", "one")),
          gzipped(BIG_RANDOM)[:100000],
          ["b''", FIN], [re.escape(GZIP_COMMAND + "gzip: guide.xml.gz: unexpected end of file")],
          prepare=mount_disk_without_inode_count),
    # The disk is named before the program's own words for it (gzip removes what it wrote).
    Fault("full-disk-gzip", "/g.xml.gz", gzipped(guide("c1", "one")),
          gzipped(big_guide("c1", "new", 2000000)),
          ["b''", FIN], [re.escape(GZIP_COMMAND) + NO_SPACE + "gzip: .*No space left on device"],
          prepare=mount_small_disk),
    Fault("full-disk-tar", "/a.tar.gz", TAR_ONE,
          tar_of(file_member("c1.xml", guide("c1", "new")),
                 file_member("c2.xml", big_guide("c2", "big", 2000000))),
          ["b''", FIN], [re.escape(TAR_COMMAND) + NO_SPACE +
                         r"tar: c2.xml: (.*No space left on device|Wrote only \d+ of \d+ bytes)"],
          prepare=mount_small_disk),
    Fault("full-disk-download", "/g.xml", guide("c1", "one"), big_guide("c1", "new", 2000000),
          [FIN], [NO_SPACE + r"cannot write /tmp/kel/epg/\.unpack-\w{6}/\.guide\.xml\.\w{6}: "
                  "No space left on device"],
          prepare=mount_small_disk),
    # Once more is documented; a third gzip is refused, not moved in as the guide.
    Fault("triple-gzip", "/g.xml.gz", gzipped(guide("c1", "one")),
          gzipped(gzipped(gzipped(guide("c1", "new")))),
          ["b''", FIN],
          ["b''", "b''", re.escape("guide from http://user:***@127.0.0.1:8000/g.xml.gz is "
                                   "compressed more than twice")],
          url="http://user:secret@127.0.0.1:8000"),
    # bsdtar would ask for a passphrase: one line, before anything is unpacked.
    Fault("encrypted-zip", "/all.zip", zip_of({"c1.xml": guide("c1", "one")}),
          zip_of({"c1.xml": guide("c1", "new"), "c2.xml": guide("c2", "new")}, password="pw"),
          ["b''", FIN], ["encrypted zip member c1.xml: not supported"], seconds=2.0),
    # Pass 1 plants links to a file and a directory outside; pass 2 writes through their names.
    Fault("symlink-members", "/a.tar.gz",
          tar_of(file_member("c1.xml", guide("c1", "one")),
                 ("c2.xml", "symlink", OUTSIDE + "c2.xml", 0o777),
                 ("d", "symlink", "/tmp/outside", 0o777)),
          tar_of(file_member("c1.xml", guide("c1", "one")),
                 file_member("c2.xml", guide("c2", "two")),
                 file_member("d/victim.xml", b"overwritten")),
          ["b''"] + NO_GUIDE + [FIN], ["b''", ".*: finished"],
          files={"c1.xml": guide("c1", "one"), "c2.xml": guide("c2", "two"),
                 "d/": "0o700", "d/victim.xml": b"overwritten"},
          redis={"guide:1": stored("one"), "guide:one": stored("one"),
                 "guide:2": stored("two"), "guide:two": stored("two")},
          warnings=["archive member skipped: c2.xml (symlink)",
                    "archive member skipped: d (symlink)"],
          channels=[C1, C2]),
    # A hard link made through a symlink an earlier archive left would link an outside file in.
    Fault("hardlink-member", "/a.tar.gz",
          tar_of(file_member("c1.xml", guide("c1", "one")),
                 ("evil", "symlink", "/tmp/outside", 0o777)),
          tar_of(file_member("c1.xml", guide("c1", "new")),
                 ("c2.xml", "hardlink", "evil/c2.xml", 0o644)),
          ["b''"] + NO_GUIDE + [FIN],
          # tar quotes the way the locale says.
          [TAR_COMMAND + "tar: c2.xml: Cannot hard link to ['‘]evil/c2.xml['’]: No such file "
           "or directory"],
          warnings=["archive member skipped: evil (symlink)"], channels=[C1, C2]),
    # A FIFO at a channel's name would hang the channel phase for ever.
    Fault("fifo-member", "/a.tar.gz",
          tar_of(file_member("c1.xml", guide("c1", "one")), ("c2.xml", "fifo", None, 0o644)),
          tar_of(file_member("c1.xml", guide("c1", "new")), ("c2.xml", "fifo", None, 0o644)),
          ["b''"] + NO_GUIDE + [FIN], ["b''"] + NO_GUIDE + [".*: finished"],
          files={"c1.xml": guide("c1", "new")},
          redis={"guide:1": stored("new"), "guide:one": stored("new")},
          warnings=["archive member skipped: c2.xml (FIFO)"] * 2, channels=[C1, C2]),
    Fault("device-members", "/a.tar.gz",
          tar_of(file_member("c1.xml", guide("c1", "one")), ("null", "chr", (1, 3), 0o666),
                 ("disk", "blk", (7, 0), 0o600)),
          tar_of(file_member("c1.xml", guide("c1", "new")), ("c2.xml", "chr", (1, 5), 0o666)),
          ["b''", FIN], ["b''", FIN],
          files={"c1.xml": guide("c1", "new")},
          redis={"guide:1": stored("new"), "guide:one": stored("new")},
          warnings=["archive member skipped: disk (block device)",
                    "archive member skipped: null (character device)",
                    "archive member skipped: c2.xml (character device)"]),
    # "./" with mode 0777 must not open the work directory to everyone.
    Fault("dot-member", "/a.tar.gz",
          tar_of(("./", "dir", None, 0o777), file_member("./c1.xml", guide("c1", "one"))),
          tar_of(("./", "dir", None, 0o777), file_member("./c1.xml", guide("c1", "new"))),
          ["b''", FIN], ["b''", FIN],
          files={"c1.xml": guide("c1", "new")},
          redis={"guide:1": stored("new"), "guide:one": stored("new")}),
    # Ours and holding only our files: repaired, and the pass goes on.
    Fault("world-writable-work-dir", "/g.xml", guide("c1", "one"), guide("c1", "new"),
          [FIN], [FIN],
          files={"guide.xml": guide("c1", "new")},
          redis={"guide:1": stored("new"), "guide:one": stored("new")},
          warnings=["/tmp/kel was writable by group or others (mode 0777); its mode is now 0700",
                    "/tmp/kel/epg was writable by group or others (mode 0777); its mode is now "
                    "0700"],
          prepare=writable_work_dir),
    # Someone else's file inside: refused; once tightened, the planted file is refused itself.
    Fault("planted-by-another-user", "/g.xml", guide("c1", "one"), guide("c1", "new"),
          ["/tmp/kel/epg was writable by group or others \\(mode 0777\\) and holds c1.xml "
           "\\(uid 65534\\); refusing to use it as the work directory"],
          ["/tmp/kel/epg/c1.xml belongs to another user \\(uid 65534\\); refusing to read it",
           "fail getting EPG for: one", ".*: finished"],
          files={"c1.xml": guide("c1", "PLANTED"), "guide.xml": guide("c1", "new")},
          redis={}, prepare=planted_by_nobody, modes={WORK_DIR: 0o700}, another_user=True),
    # Another user tries to swap the directory during the pass: the pass has tightened its
    # parent before it downloads anything, so the attempt fails.
    Fault("swap-by-another-user", "/a.tar.gz",
          Route(TAR_ONE, before=swap_as("nobody")),
          Route(tar_of(file_member("c1.xml", guide("c1", "new"))), before=swap_as("nobody")),
          ["b''", FIN], ["b''", FIN],
          files={"c1.xml": guide("c1", "new")},
          redis={"guide:1": stored("new"), "guide:one": stored("new")},
          warnings=["/tmp/kel was writable by group or others (mode 0777); its mode is now 0700"],
          prepare=writable_parent, another_user=True),
    # The swap succeeds (done as the service's own user): the pass goes on in the directory it
    # checked, and the decoy with a guide for c2 is never opened.
    Fault("swap-during-the-pass", "/a.tar.gz", TAR_ONE,
          Route(tar_of(file_member("c1.xml", guide("c1", "new"))), before=swap_as("root")),
          ["b''"] + NO_GUIDE + [FIN], ["b''"] + NO_GUIDE + [FIN],
          files={"c1.xml": guide("c1", "new")},
          redis={"guide:1": stored("new"), "guide:one": stored("new")},
          channels=[C1, C2], work_dir="/tmp/kel/old/",
          modes={"/tmp/kel": 0o700, "/tmp/kel/old": 0o700}),
    Fault("empty-200", "/g.xml", guide("c1", "one"), b"", [FIN],
          [re.escape("empty guide from http://user:***@127.0.0.1:8000/g.xml")],
          url="http://user:secret@127.0.0.1:8000"),
]


def check_lines(lines, shown, patterns):
    assert lines[:1] == [shown + ": start"]
    assert len(lines) - 1 == len(patterns), lines
    for line, pattern in zip(lines[1:], patterns):
        assert re.fullmatch(pattern, line), (line, pattern)


@pytest.mark.parametrize("fault", FAULTS, ids=[f.name for f in FAULTS])
def test_a_fault_costs_nothing_that_was_good(
        fault, epg, store, channel_service, guide_server, capsys, caplog, monkeypatch, request):
    if fault.another_user and nobody_python() is None:
        pytest.skip("no Python interpreter that uid %d may run (neither /usr/bin/python3 nor %s)"
                    % (NOBODY, sys.executable))
    os.makedirs(OUTSIDE, exist_ok=True)
    with open(OUTSIDE + "c2.xml", "wb") as f:
        f.write(guide("c2", "OUTSIDE"))
    SWAPS.clear()
    if fault.prepare:
        fault.prepare(request)
    channel_service.serve(fault.channels)
    url = fault.url + fault.path
    write_config([url])
    shown = re.sub(r"//([^:/@]*):[^@/]*@", r"//\1:***@", url)
    caplog.set_level(logging.INFO)
    watch = Accesses([OUTSIDE, "/tmp"])
    request.addfinalizer(watch.close)

    def serve(body):
        guide_server.routes[fault.path] = body if isinstance(body, Route) else Route(body)

    serve(fault.first)
    run_passes(epg, monkeypatch)
    out1 = capsys.readouterr().out.splitlines()
    check_lines(out1, shown, fault.output1)
    before_files = snapshot(WORK_DIR)
    before_redis = redis_state(store)

    serve(fault.second)
    open_before = open_descriptors()
    started = time.monotonic()
    run_passes(epg, monkeypatch)
    took = time.monotonic() - started
    out2 = capsys.readouterr().out.splitlines()
    assert open_descriptors() == open_before

    check_lines(out2, shown, fault.output2)
    after = snapshot(fault.work_dir)
    expected = before_files if fault.files is SAME else dict(fault.files)
    if fault.files is not SAME:
        # The download is kept beside what it unpacked.
        body = fault.second.body if isinstance(fault.second, Route) else fault.second
        if fault.path.endswith("tar.gz"):
            expected["multiple.tar.gz"] = body
    assert after == expected
    if fault.redis is SAME:
        assert redis_state(store) == before_redis
    elif fault.redis is not None:
        assert redis_state(store) == fault.redis
    # Directory order decides the order within one unpacking.
    assert sorted(without_health_records(
        r.getMessage() for r in caplog.records if r.levelno == logging.WARNING)) \
        == sorted(fault.warnings)
    for path, mode in fault.modes.items():
        assert stat.S_IMODE(os.stat(path).st_mode) == mode, path
    assert took < fault.seconds
    if "swap" in fault.name:
        assert SWAPS[-1] == ("PermissionError" if "another" in fault.name else "swapped")

    # Nothing outside the work directory was opened, read or written, and nothing was created
    # beside it (the swap helper's own rename shows up under /tmp/kel, which is not watched).
    outside = [e for e in watch.events()
               if e[0] == OUTSIDE or (e[0] == "/tmp" and e[1] not in ("kel", ""))]
    assert outside == []
    with open(OUTSIDE + "c2.xml", "rb") as f:
        assert f.read() == guide("c2", "OUTSIDE")
    assert os.stat(OUTSIDE + "c2.xml").st_nlink == 1
    assert not [n for n in os.listdir(fault.work_dir) if n.startswith(".")]


CTRL_C_DURING_GZIP = r'''
import gzip, sys, tarfile, epg
from support import RecordingServer, Route

zeros = gzip.compress(b"\0" * (64 << 20), compresslevel=1)
member = tarfile.TarInfo("c1.xml")
member.size = 1 << 30
bodies = {"/good.xml.gz": open(sys.argv[1], "rb").read(),
          # 1 GiB of zeros in 1 MiB: gzip needs seconds for it.
          "/big.xml.gz": zeros * 16,
          # The same as one member of a tar, which tar hands to a gzip of its own.
          "/big.tar.gz": gzip.compress(member.tobuf(), compresslevel=1) + zeros * 16}

server = RecordingServer(0, {path: Route(body) for path, body in bodies.items()})
base = server.base
epg.load_epg([], base + "/good.xml.gz")  # prints b''
print("ready", flush=True)
try:
    epg.load_epg([], base + sys.argv[2])
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
'''


def children_named(parent, name):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)
        except OSError:
            continue
        if fields[0].endswith("(" + name) and int(fields[1].split()[1]) == parent:
            found.append(int(pid))
    return found


def ended(pid, timeout=2.0):
    """pid is gone, or a zombie for init to reap (a program's own child is not ours to reap)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.01)
    return False


@pytest.mark.parametrize("path, programs", [("/big.xml.gz", ["gzip"]),
                                            ("/big.tar.gz", ["tar", "gzip"])],
                         ids=["gzip", "tar-and-its-gzip"])
def test_ctrl_c_while_a_program_runs_stops_it_and_keeps_the_previous_guide(
        epg, store, tmp_path, path, programs):
    good = guide("c1", "one")
    (tmp_path / "good.xml.gz").write_bytes(gzipped(good))
    process = subprocess.Popen(
        [sys.executable, "-c", CTRL_C_DURING_GZIP, str(tmp_path / "good.xml.gz"), path],
        stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "b''\n"
        assert process.stdout.readline() == "ready\n"
        # The program the service started, then (for tar) the one that program started.
        pids = []
        parent = process.pid
        deadline = time.monotonic() + 20
        for name in programs:
            while not children_named(parent, name):
                assert time.monotonic() < deadline, name + " never started"
                time.sleep(0.02)
            (parent,) = children_named(parent, name)
            pids.append(parent)
        time.sleep(0.3)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=10) == 3
        assert time.monotonic() - sent < 2
        assert process.stdout.read() == "interrupted\n"
    finally:
        process.kill()
        process.wait()
        process.stdout.close()
    # Terminated and reaped, not orphaned: the service's own child is gone at once, what that
    # one started has ended with it.
    assert not os.path.exists("/proc/%d" % pids[0])
    assert all(ended(pid) for pid in pids[1:])
    # The previous guide as it was, and nothing of the interrupted unpacking.
    assert snapshot(WORK_DIR) == {"guide.xml": good,
                                  "guide.xml.gz": (tmp_path / "good.xml.gz").read_bytes()}
    assert store.keys("*") == []


LOAD_ONE_SOURCE = r'''
import json, os, sys
os.umask(int(sys.argv[2], 8))
import epg
try:
    epg.load_epg([], sys.argv[1])
    result = "ok"
except Exception as e:
    result = "%s: %s" % (type(e).__name__, e)
tree = {}
for directory, dirs, files in os.walk("/tmp/kel/epg"):
    for name in dirs + files:
        path = os.path.join(directory, name)
        st = os.lstat(path)
        tree[os.path.relpath(path, "/tmp/kel/epg") + ("/" if name in dirs else "")] = \
            oct(st.st_mode & 0o7777)
print(json.dumps({"result": result, "tree": tree}), flush=True)
'''


def read_until_exit(fd, pid, timeout):
    """What the child writes on fd until it ends (or timeout passes); then it is gone."""
    import select
    output = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            try:
                data = os.read(fd, 65536)
            except OSError:  # EIO: the pseudo-terminal's other side has closed
                break
            if not data:
                break
            output += data
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
    return output.decode(errors="replace")


@pytest.mark.parametrize("terminal", [True, False], ids=["with-a-terminal", "without-one"])
def test_an_encrypted_zip_fails_at_once_and_asks_nobody(epg, guide_server, terminal):
    guide_server.routes["/all.zip"] = Route(
        zip_of({"c1.xml": guide("c1", "new")}, password="pw"))
    os.makedirs(WORK_DIR, mode=0o700)
    os.chmod("/tmp/kel", 0o700)
    with open(WORK_DIR + "c1.xml", "wb") as f:
        f.write(guide("c1", "previous"))
    argv = [sys.executable, "-c", LOAD_ONE_SOURCE, GUIDE_BASE + "/all.zip", "022"]
    started = time.monotonic()
    if terminal:
        import pty
        pid, fd = pty.fork()  # the child's controlling terminal is the pseudo-terminal
        if pid == 0:
            os.execv(argv[0], argv)
        output = read_until_exit(fd, pid, timeout=15)
        os.close(fd)
    else:
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        output = read_until_exit(process.stdout.fileno(), process.pid, timeout=15)
        process.stdout.close()
        process.returncode = 0  # reaped above
    assert "passphrase" not in output
    assert time.monotonic() - started < 10
    result = json.loads(output.strip().splitlines()[-1])
    assert result["result"] == "Error: encrypted zip member c1.xml: not supported"
    assert list(result["tree"]) == ["c1.xml"]
    with open(WORK_DIR + "c1.xml", "rb") as f:
        assert f.read() == guide("c1", "previous")


# Modes that a root process never notices: read-only and locked directories in an archive, a
# read-only member, and whatever the umask says.
LOCKED_TAR = tar_of(("d", "dir", None, 0o555), file_member("d/c1.xml", guide("c1", "one")),
                    ("z", "dir", None, 0o000), file_member("z/c2.xml", guide("c2", "two")),
                    file_member("ro.xml", guide("c3", "three"), 0o444))
PRIVATE_TREE = {"d/": "0o700", "d/c1.xml": "0o600", "z/": "0o700", "z/c2.xml": "0o600",
                "ro.xml": "0o600", "multiple.tar.gz": "0o600"}


GZIP_TREE = {"guide.xml": "0o600", "guide.xml.gz": "0o600"}
AFTER_BOTH = dict(PRIVATE_TREE, **GZIP_TREE)


# An umask that takes the owner's own bits (177) leaves tar unable to enter the directories it
# makes, so only the gzip source runs under it: the work directory must still be usable.
@pytest.mark.parametrize("umask, runs", [
    ("022", [("/all.tar.gz", PRIVATE_TREE), ("/all.tar.gz", PRIVATE_TREE),
             ("/g.xml.gz", AFTER_BOTH)]),
    ("000", [("/all.tar.gz", PRIVATE_TREE), ("/g.xml.gz", AFTER_BOTH)]),
    ("077", [("/all.tar.gz", PRIVATE_TREE), ("/g.xml.gz", AFTER_BOTH)]),
    ("177", [("/g.xml.gz", GZIP_TREE), ("/g.xml.gz", GZIP_TREE)]),
], ids=["umask-022", "umask-000", "umask-077", "umask-177"])
def test_an_unprivileged_user_unpacks_locked_directories_into_private_modes(
        epg, nobody_epg, guide_server, umask, runs):
    guide_server.routes["/all.tar.gz"] = Route(LOCKED_TAR)
    guide_server.routes["/g.xml.gz"] = Route(gzipped(guide("c1", "one")))
    for url, tree in runs:
        # Unpacked again over what the first run left; nothing of the staging stays behind.
        assert run_as_nobody(nobody_epg, GUIDE_BASE + url, umask) == {"result": "ok",
                                                                       "tree": tree}
    for path in ("/tmp/kel", WORK_DIR):
        st = os.stat(path)
        assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (NOBODY, 0o700)


def test_an_unprivileged_user_refuses_a_work_directory_of_root(epg, nobody_epg, guide_server):
    guide_server.routes["/g.xml"] = Route(guide("c1", "one"))
    os.makedirs(WORK_DIR, mode=0o755)
    os.chmod("/tmp/kel", 0o755)
    result = run_as_nobody(nobody_epg, GUIDE_BASE + "/g.xml", "022")
    assert result["result"] == "Error: /tmp/kel belongs to another user (uid 0)"
    assert result["tree"] == {}
    assert guide_server.requests == []
