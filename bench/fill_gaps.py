"""Measures one whole service pass (epg.main) of three sources of the same 1,000 channels x 7 days
of hourly programmes, with fill_gaps on against off. The first source carries the whole week,
the second the first four days, the third (the winner) the first day; the earlier sources' times
are five minutes off the later ones', so that every seam is cut. Off, the third source wins every
channel; on, each channel's guide is the winner's day followed by the others' days.

Run through scripts/bench --fill-gaps, which builds everything and runs this inside a private
network namespace. Each row is one process and one pass on the real clocks (time.sleep ends it):
its seconds (from the start of main to the sleep) and the process's peak resident memory from
just before main (VmHWM after clear_refs), the best of --repeat runs of each, alternated.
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
CHANNELS = 1000
DAYS = (7, 4, 1)  # what each source carries, in the order of epg.yml
OFFSETS = (-600, -300, 0)  # seconds each source's programmes start off the hour


class PassDone(Exception):
    pass


def at(t):
    return time.strftime("%Y%m%d%H%M%S +0000", time.gmtime(t))


def guide(source, start):
    hours = 24 * DAYS[source]
    begin = start + OFFSETS[source]
    return xmltv([("c%d" % c, at(begin + 3600 * h), at(begin + 3600 * (h + 1)),
                   "Programme %d of source %d" % (h, source))
                  for c in range(CHANNELS) for h in range(hours)]).encode()


def measure(fill):
    """One pass of epg.main in this process; prints its figures as JSON."""
    import shutil

    import redis

    import epg
    shutil.rmtree("/tmp/kel", ignore_errors=True)
    store = redis.Redis(host="127.0.0.1", port=STORE_PORT, password=PASSWORD)
    store.flushall()
    start = int(time.time()) // 3600 * 3600 - 3600
    routes = {"/s%d.xml" % k: Route(guide(k, start)) for k in range(len(DAYS))}
    guides = RecordingServer(GUIDE_PORT, routes)
    urls = ["http://127.0.0.1:%d/s%d.xml" % (GUIDE_PORT, k) for k in range(len(DAYS))]
    write_config(None, PASSWORD, guide_text="fill_gaps: %s\nsources:\n%s" % (
        "true" if fill else "false", "".join("  - %s\n" % json.dumps(u) for u in urls)))
    channels = [{"tvgid": "c%d" % c, "uid": c, "id": "c%d" % c} for c in range(CHANNELS)]
    server = ChannelService(channels)
    figures = {}

    def sleep(seconds):
        figures["seconds"] = time.perf_counter() - began
        figures["peak_kib"] = rss_kib("VmHWM")
        raise PassDone()

    class Quiet:
        def write(self, text):
            return len(text)

        def flush(self):
            pass

    time.sleep = sleep
    stdout = sys.stdout
    sys.stdout = Quiet()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    figures["rss_before_kib"] = rss_kib("VmRSS")
    began = time.perf_counter()
    try:
        epg.main()
    except PassDone:
        pass
    finally:
        sys.stdout = stdout
    value = store.get("guide:0") or b"[]"
    figures["programmes_c0"] = len(json.loads(value))
    figures["filled"] = epg.LAST_PASS.get("channels_filled")
    server.close()
    guides.close()
    print(json.dumps(figures))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--measure", choices=["on", "off"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure is not None:
        measure(args.measure == "on")
        return
    print("one pass of 3 sources x %d channels (7, 4 and 1 days of hourly programmes)" % CHANNELS)
    best = {}
    with tempfile.TemporaryDirectory(prefix="epg-bench-fill-") as workdir:
        with RedisServer(workdir, PASSWORD):
            for _ in range(args.repeat):
                for mode in ("off", "on"):
                    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure",
                                          mode], check=True, capture_output=True,
                                         text=True).stdout
                    r = json.loads(out.strip().splitlines()[-1])
                    print("  fill %-3s %7.2f s  peak %8d KiB (RSS before %d KiB)  guide of c0: "
                          "%d programmes, channels filled: %s" % (
                              mode, r["seconds"], r["peak_kib"], r["rss_before_kib"],
                              r["programmes_c0"], r["filled"]), flush=True)
                    b = best.setdefault(mode, {"seconds": float("inf"), "peak_kib": float("inf")})
                    b["seconds"] = min(b["seconds"], r["seconds"])
                    b["peak_kib"] = min(b["peak_kib"], r["peak_kib"])
    on, off = best["on"], best["off"]
    print("best: off %.2f s %d KiB; on %.2f s %d KiB; on/off time %.2fx (aim 1.3x), peak %.2fx "
          "(aim 1.5x)" % (off["seconds"], off["peak_kib"], on["seconds"], on["peak_kib"],
                          on["seconds"] / off["seconds"], on["peak_kib"] / off["peak_kib"]))


if __name__ == "__main__":
    main()
