"""Passes of main() over guides that did not change: conditional requests, 304 and the cache."""

import os
import shutil
import time

import pytest

from conftest import GUIDE_BASE, WORK_DIR, Route, gzipped, tar_gz, write_config, xmltv

CACHE_DIR = WORK_DIR + "cache/"
VALIDATORS = {"ETag": '"v1"', "Last-Modified": "Sat, 01 May 2021 18:00:00 GMT"}
CHANNELS = [{"tvgid": "c1", "uid": 1, "id": "one"}, {"tvgid": "c2", "uid": 2, "id": "two"}]


def guide(title):
    return xmltv([("c1", "20210501200000 +0100", "20210501210000 +0100", title),
                  ("c2", "200209", "", title + " 2")]).encode()


PACKAGINGS = {
    "/guide.xml": lambda body: body,
    "/guide.xml.gz": gzipped,
    "/all.tar.gz": lambda body: tar_gz({"c1.xml": body, "c2.xml": body}),
}


class PassDone(Exception):
    pass


def run_passes(module, monkeypatch, between, passes=2):
    """Runs main() for `passes` passes, calling between(n) after pass n."""
    done = []

    def fake_sleep(seconds):
        done.append(seconds)
        between(len(done))
        if len(done) >= passes:
            raise PassDone()

    monkeypatch.setattr(time, "sleep", fake_sleep)
    with pytest.raises(PassDone):
        module.main()


def work_dir_files():
    files = {}
    for root, _, names in os.walk(WORK_DIR):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, WORK_DIR)] = f.read()
    return files


def guide_files_removed():
    """Empties the work directory but for the cache, so the next pass must bring everything back."""
    for name in os.listdir(WORK_DIR):
        if name != "cache":
            os.unlink(WORK_DIR + name)


def stored(store):
    return {key: store.get(key) for key in store.keys()}


@pytest.mark.parametrize("path", sorted(PACKAGINGS))
def test_an_unchanged_guide_is_not_downloaded_and_every_result_is_the_same(
        epg, store, channel_service, guide_server, capsys, monkeypatch, path):
    body = PACKAGINGS[path](guide("News"))
    guide_server.routes[path] = Route(body, headers=VALIDATORS)
    channel_service.serve(CHANNELS)
    write_config([GUIDE_BASE + path])
    passes = []

    def between(n):
        passes.append({"out": capsys.readouterr().out.splitlines(), "files": work_dir_files(),
                       "store": stored(store), "bytes": guide_server.body_bytes})
        guide_files_removed()
        store.flushall()

    run_passes(epg, monkeypatch, between)
    first, second = passes
    assert guide_server.statuses == [200, 304]
    assert second["bytes"] == first["bytes"] == len(body)  # the second pass received no body
    conditional = guide_server.requests[1][1]
    assert conditional["If-None-Match"] == VALIDATORS["ETag"]
    assert conditional["If-Modified-Since"] == VALIDATORS["Last-Modified"]
    assert conditional["User-Agent"] == "kel/2.3"
    assert second["out"] == first["out"]
    assert second["files"] == first["files"]
    assert second["store"] == first["store"] and len(first["store"]) == 4
    assert len([name for name in first["files"] if name.startswith("cache/")]) == 1
    assert (os.stat(CACHE_DIR).st_mode & 0o777) == 0o700


def test_a_changed_guide_is_downloaded_again(epg, store, channel_service, guide_server, capsys,
                                             monkeypatch):
    guide_server.routes["/guide.xml"] = Route(guide("Old"), headers=VALIDATORS)
    channel_service.serve(CHANNELS)
    write_config([GUIDE_BASE + "/guide.xml"])
    new_validators = {"ETag": '"v2"', "Last-Modified": "Sat, 01 May 2021 19:00:00 GMT"}

    def between(n):
        if n == 1:
            guide_server.routes["/guide.xml"] = Route(guide("New"), headers=new_validators)
        elif n == 2:
            assert '"New"' in store.get("guide:1")
            store.flushall()

    run_passes(epg, monkeypatch, between, passes=3)
    assert guide_server.statuses == [200, 200, 304]
    assert guide_server.requests[1][1]["If-None-Match"] == '"v1"'
    assert guide_server.requests[2][1]["If-None-Match"] == '"v2"'
    assert '"New"' in store.get("guide:1")  # the third pass used the kept new guide
    with open(WORK_DIR + "guide.xml", "rb") as f:
        assert f.read() == guide("New")


@pytest.mark.parametrize("damage", ["lost", "truncated"])
def test_a_lost_or_damaged_cache_falls_back_to_a_full_download(
        epg, store, channel_service, guide_server, capsys, monkeypatch, damage):
    body = tar_gz({"c1.xml": guide("News"), "c2.xml": guide("News")})
    guide_server.routes["/all.tar.gz"] = Route(body, headers=VALIDATORS)
    channel_service.serve(CHANNELS)
    write_config([GUIDE_BASE + "/all.tar.gz"])
    passes = []

    def between(n):
        passes.append((capsys.readouterr().out.splitlines(), stored(store)))
        guide_files_removed()
        store.flushall()
        if damage == "lost":
            shutil.rmtree(CACHE_DIR)
        else:
            (entry,) = os.listdir(CACHE_DIR)
            os.truncate(CACHE_DIR + entry, 100)

    run_passes(epg, monkeypatch, between)
    assert guide_server.statuses == [200, 200]
    assert "If-None-Match" not in guide_server.requests[1][1]
    assert passes[1] == passes[0]
    assert guide_server.body_bytes == 2 * len(body)


def test_conditional_headers_set_by_the_host_win(epg, store, channel_service, guide_server,
                                                 capsys, monkeypatch):
    guide_server.routes["/guide.xml"] = Route(guide("News"), headers=VALIDATORS)
    channel_service.serve(CHANNELS)
    write_config([GUIDE_BASE + "/guide.xml"])
    epg.HEADERS["If-None-Match"] = '"the host\'s own"'
    run_passes(epg, monkeypatch, lambda n: None)
    assert guide_server.statuses == [200, 200]
    for _, headers in guide_server.requests:
        assert headers["If-None-Match"] == '"the host\'s own"'
        assert "If-Modified-Since" not in headers
    assert not os.path.exists(CACHE_DIR)


def test_a_full_disk_under_the_cache_costs_only_the_cache(epg, store, channel_service, guide_server,
                                                          capsys, monkeypatch):
    import subprocess
    body = xmltv([("c1", "20210501%02d%02d00" % (i // 60, i % 60), "", "Programme %d" % i)
                  for i in range(400)]).encode()
    assert len(body) > 16384
    guide_server.routes["/guide.xml"] = Route(body, headers=VALIDATORS)
    channel_service.serve(CHANNELS)
    write_config([GUIDE_BASE + "/guide.xml"])
    os.makedirs(WORK_DIR, mode=0o700)
    os.chmod("/tmp/kel", 0o700)
    os.mkdir(CACHE_DIR, 0o700)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k,mode=0700", "tmpfs", CACHE_DIR],
                   check=True)
    try:
        outs = []
        run_passes(epg, monkeypatch, lambda n: outs.append(capsys.readouterr().out.splitlines()))
        assert os.listdir(CACHE_DIR) == []  # the entry did not fit, and no temporary file is left
    finally:
        subprocess.run(["umount", CACHE_DIR], check=True)
    assert guide_server.statuses == [200, 200]
    assert outs[0] == outs[1] == [GUIDE_BASE + "/guide.xml: start",
                                  GUIDE_BASE + "/guide.xml: finished"]
    assert store.get("guide:1").count('"title"') == 400
