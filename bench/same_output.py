"""Runs one scenario of whole service passes (epg.main) through two builds of the module and
compares what the host observes after every pass: the printed lines, the log records, LAST_PASS
(its times and horizons left out) and every Redis value, with whether it has an expiry.

The scenario: six sources over four passes, with retries (a plain guide, a gzip one, a tar.gz of
per-channel files with dotted tvgids, a guide with a programme without a channel attribute, two
sources answering 404 in passes 2 and 3), shared and unlisted channels, a failing record, a blank
tvgid, keys shared between channels, a uid equal to its id, a record without id, a slash in a
tvgid, a shifted and a mapped channel. --extra adds lines to epg.yml ("fill_gaps: true").

Run through scripts/bench --same-output BUILD_A BUILD_B (two module directories, such as
build/dev/python of two checkouts), which runs this inside a private network namespace. Prints
each difference and SAME or DIFFERENT; exits 1 when they differ.
"""

import argparse
import copy
import difflib
import json
import logging
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from support import (STORE_PORT, ChannelService, RecordingServer, RedisServer, Route,  # noqa: E402
                     gzipped, tar_gz, write_config, xmltv)

PASSWORD = "same-output-secret"
PORT = 8100
START = int(time.time()) // 3600 * 3600 - 2 * 3600


def at(t):
    return time.strftime("%Y%m%d%H%M%S +0000", time.gmtime(t))


def progs(ids, hours=6, title="P"):
    return [(i, at(START + 3600 * h), at(START + 3600 * (h + 1)), "%s %s %d" % (title, i, h))
            for h in range(hours) for i in ids]


CHANNELS = (
    [{"tvgid": "a%d" % k, "uid": "ua%d" % k, "id": "ia%d" % k} for k in range(8)]
    + [{"tvgid": "b.%d" % k, "uid": "ub%d" % k, "id": "ib%d" % k} for k in range(5)]  # own files
    + [{"tvgid": "c%d" % k, "uid": "uc%d" % k, "id": "ic%d" % k} for k in range(5)]
    + [{"tvgid": "none%d" % k, "uid": "un%d" % k, "id": "in%d" % k} for k in range(6)]
    + [{"uid": "nokey", "id": "nokey-id"},                      # tvgid missing: fails
       {"tvgid": "", "uid": "blank", "id": "blank-id"},         # no guide
       {"tvgid": "a1", "uid": "ua1", "id": "same"},             # shares guide:ua1
       {"tvgid": "none0", "uid": "dup", "id": "dup"},           # uid == id
       {"tvgid": "a2", "uid": "noid"},                          # no id
       {"tvgid": "x/y", "uid": "slash", "id": "slash-id"},      # a slash in its file name
       {"tvgid": "a3.plus1", "uid": "plus", "id": "plus-id"},   # mapped, shifted
       {"tvgid": "mapped", "uid": "m", "id": "m-id"},           # mapped to an unlisted id
       {"tvgid": "c0", "uid": "un1", "id": "ic0b"}])            # shares guide:un1 with none1

BAD = '<programme start="%s"><title>no channel</title></programme>' % at(START)


def routes(sleeps):
    """The sources' answers after that many sleeps of the service (a pass's end or a retry's
    wait): two of them fail from the first sleep to the third."""
    r = {
        "/a.xml": Route(xmltv(progs(["a%d" % k for k in range(8)] + ["unlisted"])).encode()),
        "/b.tar.gz": Route(tar_gz({"b%d.xml" % k: xmltv(progs(["b.%d" % k])).encode()
                                   for k in range(5)}, mtime=START)),
        "/c.xml.gz": Route(gzipped(xmltv(progs(["c%d" % k for k in range(5)] + ["other"],
                                               title="C")).encode(), mtime=0)),
        "/shared.xml": Route(xmltv(progs(["a0", "c1", "gone"], hours=3, title="S")).encode()),
        "/bad.xml": Route(xmltv(progs(["a4"], hours=2) + [BAD] + progs(["c2"], hours=1)).encode()),
        "/map.xml": Route(xmltv(progs(["elsewhere"], title="M")).encode()),
    }
    if sleeps in (1, 2):
        r["/c.xml.gz"] = Route(b"gone", 404)
        r["/a.xml"] = Route(b"gone", 404)
    return r


SOURCES = ["/a.xml", "/b.tar.gz", "/c.xml.gz", "/shared.xml", "/bad.xml", "/map.xml"]
TIME_KEYS = {"seconds", "started_at", "ended_at", "last_success", "download_deadline",
             "horizon_seconds", "median_horizon_seconds", "shortest_horizon_seconds", "latest_end", "earliest_end",
             "filled_hours", "oldest_stored", "stored_ago"}


def strip_times(value):
    if isinstance(value, dict):
        return {k: strip_times(v) for k, v in value.items() if k not in TIME_KEYS}
    if isinstance(value, list):
        return [strip_times(v) for v in value]
    return value


def measure():
    import shutil

    import redis

    import epg
    shutil.rmtree("/tmp/kel", ignore_errors=True)
    store = redis.Redis(host="127.0.0.1", port=STORE_PORT, password=PASSWORD)
    store.flushall()
    server = RecordingServer(PORT, routes(0))
    guide_text = ("sources:\n" + "".join("  - http://127.0.0.1:%d%s\n" % (PORT, s) for s in SOURCES)
                  + "channel_map:\n  a3.plus1: {guide: a3, shift: 60}\n  mapped: elsewhere\n"
                  + os.environ.get("SAME_OUTPUT_EXTRA", ""))
    write_config([], PASSWORD, guide_text=guide_text)
    ChannelService(CHANNELS)
    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append("%s %s" % (record.levelname, record.getMessage()))

    logging.getLogger().addHandler(Collect())
    lines = []

    class Recorder:
        def write(self, text):
            lines.append(text)
            return len(text)

        def flush(self):
            pass

    # Each sleep returns at once and moves the host's monotonic clock on by what it asked.
    state = {"sleeps": 0, "offset": 0.0}
    out = []
    real_monotonic = time.monotonic
    time.monotonic = lambda: real_monotonic() + state["offset"]

    def sleep(seconds):
        state["offset"] += seconds
        values = {}
        for key in sorted(store.keys("*")):
            values[key.decode()] = [store.get(key).decode(), store.ttl(key) > 0]
        out.append({"lines": "".join(lines).splitlines(), "records": list(records),
                    "last_pass": strip_times(copy.deepcopy(epg.LAST_PASS)), "redis": values})
        del lines[:]
        del records[:]
        state["sleeps"] += 1
        if state["sleeps"] == 6:
            raise KeyboardInterrupt
        server.routes.update(routes(state["sleeps"]))

    time.sleep = sleep
    stdout = sys.stdout
    sys.stdout = Recorder()
    try:
        epg.main()
    except KeyboardInterrupt:
        pass
    finally:
        sys.stdout = stdout
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs=2, metavar="BUILD", help="a directory holding the module")
    parser.add_argument("--extra", default="", help="lines added to epg.yml, \\n between them")
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    if sys.argv[1:2] == ["--measure"]:
        measure()
        return
    args = parser.parse_args()
    results = []
    with tempfile.TemporaryDirectory(prefix="epg-same-output-") as workdir:
        with RedisServer(workdir, PASSWORD):
            for build in args.builds:
                # One hash seed for both: the sources' record shows a Python set.
                env = dict(os.environ, PYTHONPATH=os.path.abspath(build), PYTHONHASHSEED="0",
                           SAME_OUTPUT_EXTRA=args.extra.replace("\\n", "\n"))
                run = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure"],
                                     env=env, capture_output=True, text=True)
                if run.returncode != 0:
                    shown = [line for line in run.stderr.splitlines()
                             if "programme found" not in line]
                    print("%s: exit status %d\n%s" % (build, run.returncode,
                                                       "\n".join(shown)[-3000:]))
                    sys.exit(1)
                results.append(json.loads(run.stdout.strip().splitlines()[-1]))
    a, b = results
    same = True
    for number, (pa, pb) in enumerate(zip(a, b), 1):
        for part in ("lines", "records", "last_pass", "redis"):
            if pa[part] != pb[part]:
                same = False
                print("sleep %d: %s differ" % (number, part))
                ja = json.dumps(pa[part], indent=1, sort_keys=True).splitlines()
                jb = json.dumps(pb[part], indent=1, sort_keys=True).splitlines()
                for line in list(difflib.unified_diff(ja, jb, lineterm=""))[:60]:
                    print("   ", line)
    for number, p in enumerate(a, 1):
        print("sleep %d (pass %s): %d lines, %d records, %d keys (%d of them [])" % (
            number, p["last_pass"].get("pass"), len(p["lines"]), len(p["records"]),
            len(p["redis"]), sum(1 for v in p["redis"].values() if v[0] == "[]")))
    print("SAME" if same else "DIFFERENT")
    sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()
