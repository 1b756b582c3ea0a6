"""Which compression a source has, told by its name and then by its bytes, end to end against the
real gzip, xz, tar (xz, bzip2, zstd) and bsdtar (zip) and a real Redis: what is unpacked, what
is printed, what the channel gets, and that no zip member lands outside the work directory."""

import bz2
import gzip
import io
import lzma
import os
import re
import stat
import subprocess
import tarfile
import zipfile

import pytest

from conftest import GUIDE_BASE, WORK_DIR, Route, run_passes, write_config
from test_unpack_faults import OUTSIDE, Accesses, guide, open_descriptors, snapshot, stored

GUIDE = guide("c1", "one")
C1 = {"tvgid": "c1", "uid": 1, "id": "one"}
FIN = ".*: finished"


def tar_bytes(compression, members):
    """A tar of {name: bytes}; compression is gz, xz, bz2 or zst."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1600000000
            tar.addfile(info, io.BytesIO(data))
    raw = buf.getvalue()
    if compression == "gz":
        return gzip.compress(raw)
    if compression == "xz":
        return lzma.compress(raw)
    if compression == "bz2":
        return bz2.compress(raw)
    return subprocess.run(["zstd", "-q", "-c"], input=raw, capture_output=True, check=True).stdout


def zip_bytes(members):
    """A zip of (name, bytes) or (name, "-> target") for a symlink."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
            info.create_system = 3
            if isinstance(data, str):
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                data = data[3:]
            else:
                info.external_attr = (stat.S_IFREG | 0o644) << 16
            z.writestr(info, data)
    return buf.getvalue()


GZ = gzip.compress(GUIDE)
XZ = lzma.compress(GUIDE)
NOT_XML = b"\x00\x01binary, neither gzip nor xz nor XML"

# (id, URL path, body, lines after "start", files the work directory gets, what c1 gets)
CASES = [
    ("plain-name-gzip-body", "/guide.xml", GZ, ["b''", FIN],
     {"guide.xml": GUIDE, "guide.xml.gz": GZ}, stored("one")),
    ("gz-name-plain-body", "/guide.xml.gz", GUIDE, [FIN], {"guide.xml": GUIDE}, stored("one")),
    ("gz-name-utf16-body", "/guide.xml.gz", GUIDE.decode().replace('"UTF-8"', '"UTF-16"')
     .encode("utf-16"), [FIN], None, stored("one")),
    ("double-gzip", "/guide.xml.gz", gzip.compress(GZ), ["b''", "b''", FIN],
     {"guide.xml": GUIDE, "guide.xml.gz": gzip.compress(GZ)}, stored("one")),
    # Never more than once more: what is still gzip then fails the source, and nothing moves in.
    ("triple-gzip", "/guide.xml.gz", gzip.compress(gzip.compress(GZ)),
     ["b''", "b''", "guide from http://127.0.0.1:8000/guide.xml.gz is compressed more than twice"],
     {}, None),
    ("xz-name-xz-body", "/guide.xml.xz", XZ, ["b''", FIN],
     {"guide.xml": GUIDE, "guide.xml.xz": XZ}, stored("one")),
    ("plain-name-xz-body", "/guide.xml", XZ, ["b''", FIN],
     {"guide.xml": GUIDE, "guide.xml.xz": XZ}, stored("one")),
    ("xz-name-plain-body", "/feed.xz", GUIDE, [FIN], {"guide.xml": GUIDE}, stored("one")),
    ("gz-name-neither", "/guide.xml.gz", NOT_XML,
     ["Command 'gzip -fdk guide.xml.gz' returned non-zero exit status 1: "
      "gzip: guide.xml.gz: not in gzip format"], {}, None),
    ("xz-name-neither", "/guide.xml.xz", NOT_XML,
     ["Command 'xz -dk guide.xml.xz' returned non-zero exit status 1: "
      "xz: guide.xml.xz: File format not recognized"], {}, None),
    ("plain-name-neither", "/guide.xml", NOT_XML,
     [re.escape("not well-formed (invalid token): line 1, column 0 in /tmp/kel/epg/guide.xml"),
      "fail getting EPG for: one", FIN], {"guide.xml": NOT_XML}, None),
]
for ending in ("tar.xz", "txz", "tar.bz2", "tbz2", "tar.zst", "tzst", "tar.gz"):
    kind = ending.split(".")[-1] if "." in ending else {"txz": "xz", "tbz2": "bz2",
                                                        "tzst": "zst"}[ending]
    body = tar_bytes(kind, {"c1.xml": GUIDE})
    CASES.append((ending, "/all." + ending, body, ["b''", FIN],
                  {"c1.xml": GUIDE, "multiple.tar." + kind: body}, stored("one")))
ZIP = zip_bytes([("c1.xml", GUIDE)])
CASES.append(("zip", "/all.zip", ZIP, ["b''", FIN], {"c1.xml": GUIDE, "multiple.zip": ZIP},
              stored("one")))
# bsdtar's safe mode: a leading '/' is removed, a symlink is made but never moved in.
SAFE_ZIP = zip_bytes([(OUTSIDE + "c1.xml", GUIDE), ("c2.xml", "-> " + OUTSIDE + "c2.xml")])
CASES.append(("zip-absolute-and-symlink", "/all.zip", SAFE_ZIP,
              ["b''", re.escape("[Errno 2] No such file or directory: '/tmp/kel/epg/guide.xml'"),
               "fail getting EPG for: one", FIN],
              {"tmp/": "0o700", "tmp/outside/": "0o700", "tmp/outside/c1.xml": GUIDE,
               "multiple.zip": SAFE_ZIP}, None))
# A '..' member: bsdtar refuses it and fails, and nothing of the archive is moved in.
CASES.append(("zip-dotdot", "/all.zip", zip_bytes([("c1.xml", GUIDE), ("../c2.xml", GUIDE)]),
              ["Command 'bsdtar -xf multiple.zip -C members --no-same-owner "
               "--no-same-permissions' returned non-zero exit status 1: .*Path contains '\\.\\.'.*"],
              {}, None))


@pytest.mark.parametrize("path, body, lines, files, value", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_the_name_decides_first_and_the_bytes_have_the_last_word(
        epg, store, channel_service, guide_server, capsys, monkeypatch, path, body, lines, files,
        value):
    os.makedirs(OUTSIDE, exist_ok=True)
    with open(OUTSIDE + "c2.xml", "wb") as f:
        f.write(guide("c2", "OUTSIDE"))
    watch = Accesses([OUTSIDE])
    guide_server.routes[path] = Route(body)
    channel_service.serve([C1])
    write_config([GUIDE_BASE + path])
    open_before = open_descriptors()
    run_passes(epg, monkeypatch)
    assert open_descriptors() == open_before
    out = capsys.readouterr().out.splitlines()
    assert out[0] == GUIDE_BASE + path + ": start"
    assert len(out) - 1 == len(lines), out
    for line, pattern in zip(out[1:], lines):
        assert re.fullmatch(pattern, line), (line, pattern)
    if files is not None:
        assert snapshot(WORK_DIR) == files
    assert store.get("guide:1") == value and store.get("guide:one") == value
    assert watch.events() == []
    watch.close()
    with open(OUTSIDE + "c2.xml", "rb") as f:
        assert f.read() == guide("c2", "OUTSIDE")
    assert sorted(os.listdir(OUTSIDE)) == ["c2.xml"]
