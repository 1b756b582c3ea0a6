"""Measures whole service passes (epg.main) of many sources, each the only one with programmes for
its own 100 channels, every channel of every source in the channel list: with guides held while
they are current and [] written at most once per key in a pass, the first pass writes [] under
every key the first source has no programmes for and each guide once, a pass after it writes
each key once. A third pass in which
every source answers 404 holds every guide: one round of EXPIREs at its end.

Run through scripts/bench --many-sources, which builds everything and runs this inside a private
network namespace (Redis on 6378, the channel service on 5000, the work directory /tmp/kel/epg/
are the service's own there). Each row is one process: three passes on the real clocks, except
that time.sleep ends a pass and the host's monotonic clock jumps at the third pass's first
channel list, so that no retry of the failing sources fits before the next pass. Printed per
pass: its seconds (from its start to the sleep it asks for), the seconds from its last attempt's
line to that sleep (the hold: the end of the pass's ledger, the EXPIRE round, the ledger's file,
the report), and the SETs and EXPIREs Redis counted, and the process's peak resident memory so far (the module
and this script's own servers and guides).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from support import (STORE_PORT, ChannelService, RecordingServer, RedisServer, Route,  # noqa: E402
                     write_config, xmltv)
from channel_phase import rss_kib  # noqa: E402  (this folder, first on the path)

PASSWORD = "bench-secret"
GUIDE_PORT = 8100
CHANNELS = 100
HOURS = 24


class PassDone(Exception):
    pass


def at(t):
    return time.strftime("%Y%m%d%H%M%S +0000", time.gmtime(t))


def guide(source, start):
    """The guide of one source: HOURS hourly programmes for each of its CHANNELS channels."""
    return xmltv([("s%dc%d" % (source, c), at(start + 3600 * h), at(start + 3600 * (h + 1)),
                   "Programme %d" % h) for h in range(HOURS) for c in range(CHANNELS)]).encode()


def command_counts(redis):
    stats = redis.info("commandstats")
    return {name: stats.get("cmdstat_" + name, {}).get("calls", 0) for name in ("set", "expire")}


def measure(args):
    """Three passes of epg.main in this process; prints their figures as JSON."""
    import shutil

    import redis

    import epg
    shutil.rmtree("/tmp/kel", ignore_errors=True)
    store = redis.Redis(host="127.0.0.1", port=STORE_PORT, password=PASSWORD)
    store.flushall()
    start = time.time() - 2 * 3600
    routes = {"/s%d.xml" % k: Route(guide(k, start)) for k in range(args.sources)}
    guides = RecordingServer(GUIDE_PORT, routes)
    write_config(["http://127.0.0.1:%d/s%d.xml" % (GUIDE_PORT, k) for k in range(args.sources)],
                 PASSWORD)
    channels = [{"tvgid": "s%dc%d" % (k, c), "uid": "s%d-%d" % (k, c), "id": "s%dc%d" % (k, c)}
                for k in range(args.sources) for c in range(CHANNELS)]
    real_monotonic = time.monotonic
    state = {"offset": 0.0, "pass": 1, "jumped": False}
    time.monotonic = lambda: real_monotonic() + state["offset"]

    def jump_in_the_third_pass():
        if state["pass"] == 3 and not state["jumped"]:
            state["jumped"] = True
            state["offset"] += 3500

    server = ChannelService(channels, before=jump_in_the_third_pass)
    last_line = [0.0]

    class Recorder:
        def write(self, text):
            if text.strip():
                last_line[0] = time.perf_counter()
            return len(text)

        def flush(self):
            pass

    passes = []
    began = [time.perf_counter()]
    counts = [command_counts(store)]

    def sleep(seconds):
        now = time.perf_counter()
        after = command_counts(store)
        report = epg.LAST_PASS
        passes.append({"seconds": now - began[0], "hold": now - last_line[0],
                       "sets": after["set"] - counts[0]["set"],
                       "expires": after["expire"] - counts[0]["expire"],
                       "sources_ok": report["sources_ok"],
                       "channels_held": sum(s.get("channels_held", 0) for s in report["sources"]),
                       "peak_kib": rss_kib("VmHWM")})
        counts[0] = after
        if state["pass"] == 2:
            for k in range(args.sources):  # the third pass: every source fails
                guides.routes["/s%d.xml" % k] = Route(b"gone", 404)
        if state["pass"] == 3:
            raise PassDone()
        state["pass"] += 1
        began[0] = time.perf_counter()

    time.sleep = sleep
    stdout = sys.stdout
    sys.stdout = Recorder()
    try:
        epg.main()
    except PassDone:
        pass
    finally:
        sys.stdout = stdout
    server.close()
    guides.close()
    print(json.dumps(passes))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sources", default="10,100,300",
                        help="comma-separated numbers of sources, one row each")
    parser.add_argument("--measure", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure is not None:
        args.sources = args.measure
        measure(args)
        return
    print("passes of N sources x %d channels (each source alone carries its own), %d programmes "
          "a channel" % (CHANNELS, HOURS))
    print("%8s %5s %9s %9s %9s %9s %8s %9s" % ("sources", "pass", "seconds", "hold s", "SETs",
                                               "EXPIREs", "held", "peak MiB"))
    with tempfile.TemporaryDirectory(prefix="epg-bench-sources-") as workdir:
        with RedisServer(workdir, PASSWORD):
            for n in [int(s) for s in args.sources.split(",")]:
                out = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure",
                                      str(n)], check=True, capture_output=True, text=True).stdout
                for number, p in enumerate(json.loads(out.strip().splitlines()[-1]), 1):
                    print("%8d %5d %9.2f %9.3f %9d %9d %8d %9.0f" % (
                        n, number, p["seconds"], p["hold"], p["sets"], p["expires"],
                        p["channels_held"], p["peak_kib"] / 1024), flush=True)


if __name__ == "__main__":
    main()
