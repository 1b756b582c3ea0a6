"""Measures whole service passes (epg.main) of four sources served at a realistic rate per
connection, one transfer at a time against downloads ahead of their turn.

Run through scripts/bench --overlap, which builds everything and runs this inside a private
network namespace: the service's fixed addresses (Redis on 6378, the channel service on 5000) and
its fixed paths are its own there. The kernel here has no netem, so the guide server paces each
connection itself: 30 ms before the first byte, then --rate bytes per second.

Prints, in one run: each guide's download alone (curl), their sum and the largest; a pass with one
transfer at once, with the service's default (three) and with four, against both. Then the same pass with the first
source trickling at 2 KB/s, on a stubbed host clock (time.monotonic plus an offset; time.sleep ends
the pass). The first source trickles: never measured, it may take 3540 s less an equal share (885
s) for each of the three after it, so 885 s; the clock jumps 825 s at its channel list, as if that
had taken 14 minutes, so that its download is stopped after 60 s instead of 15 minutes. Printed: the slow source's line, when the pass ended, and the age
of every other source's keys at the end of the hour (the next pass's start), on the host's clock.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "e2e")]
from channel_phase import write_guide  # noqa: E402
from support import ChannelService, RecordingServer, RedisServer, Route, write_config  # noqa: E402

PASSWORD = "bench-secret"
GUIDE_PORT = 8100
SOURCES = 4
JUMP = 825.0


def guide_files(workdir, channels, days):
    """Four guides of `channels` channels each, with ids of their own (s<k>ch<n>.example)."""
    base = os.path.join(workdir, "base.xml")
    if not os.path.exists(base):
        write_guide(base, channels, days)
    with open(base, "rb") as f:
        data = f.read()
    paths = []
    for k in range(SOURCES):
        path = os.path.join(workdir, "s%d.xml" % k)
        with open(path, "wb") as f:
            f.write(data.replace(b'"ch', b'"s%dch' % k))
        paths.append(path)
    return paths


def paced_server(paths, rate, first_byte, slow_rate):
    """/s<k>.xml at `rate` bytes per second per connection after `first_byte` seconds;
    /slow/s<k>.xml the same file at `slow_rate`."""
    routes = {}
    for path in paths:
        with open(path, "rb") as f:
            body = f.read()
        name = os.path.basename(path)
        routes["/" + name] = Route(body, rate=int(rate), first_byte=first_byte)
        routes["/slow/" + name] = Route(body, rate=int(slow_rate), first_byte=first_byte)
    return RecordingServer(GUIDE_PORT, routes)


class PassDone(Exception):
    pass


def measure_pass(args):
    """One pass of epg.main in this process; prints its figures as JSON."""
    import shutil
    import epg
    shutil.rmtree("/tmp/kel", ignore_errors=True)
    if args.transfers:
        epg._TRANSFERS = args.transfers
    real_monotonic = time.monotonic
    state = {"offset": 0.0, "lists": 0}
    time.monotonic = lambda: real_monotonic() + state["offset"]
    channels = [{"tvgid": "s%dch%d.example" % (k, c), "uid": "s%d-%d" % (k, c),
                            "id": "s%dc%d" % (k, c)}
                for k in range(SOURCES) for c in range(args.channels)]

    def jump_at_first_list():
        state["lists"] += 1
        if args.jump and state["lists"] == 1:
            state["offset"] += args.jump

    server = ChannelService(channels, before=jump_at_first_list)

    lines = []

    class Recorder:
        def write(self, text):
            if text.strip():
                lines.append((text.strip(), time.monotonic()))
            return len(text)

        def flush(self):
            pass

    def sleep(seconds):
        raise PassDone()

    time.sleep = sleep
    stdout = sys.stdout
    sys.stdout = Recorder()
    pass_start = time.monotonic()
    wall = time.perf_counter()
    try:
        epg.main()
    except PassDone:
        pass
    finally:
        sys.stdout = stdout
    wall = time.perf_counter() - wall
    server.close()
    report = epg.LAST_PASS
    print(json.dumps({"wall": wall, "seconds": report["seconds"], "pass_start": pass_start,
                      "pass_end": pass_start + report["seconds"], "lines": lines,
                      "outcomes": [s["outcome"] for s in report["sources"]],
                      "stored": report["channels_stored"]}))


def run_pass(args, urls, transfers, jump=0.0):
    write_config(urls, PASSWORD)
    command = [sys.executable, os.path.abspath(__file__), "--measure-pass", "--channels",
               str(args.channels)]
    if transfers:
        command += ["--transfers", str(transfers)]
    if jump:
        command += ["--jump", str(jump)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def download_alone(url):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", url],
                         check=True, capture_output=True, text=True).stdout
    return float(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--channels", type=int, default=1000)
    parser.add_argument("--days", type=int, default=7)
    parser.add_argument("--rate", type=float, default=8e6, help="bytes/s per connection")
    parser.add_argument("--first-byte", type=float, default=0.03)
    parser.add_argument("--slow-rate", type=float, default=2000)
    parser.add_argument("--workdir", default="/tmp/epg-bench-overlap")
    parser.add_argument("--measure-pass", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--transfers", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--jump", type=float, default=0.0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure_pass:
        return measure_pass(args)

    os.makedirs(args.workdir, exist_ok=True)
    paths = guide_files(args.workdir, args.channels, args.days)
    size = os.path.getsize(paths[0])
    redis = RedisServer(tempfile.mkdtemp(prefix="redis-", dir=args.workdir), PASSWORD).start()
    server = paced_server(paths, args.rate, args.first_byte, args.slow_rate)
    base = "http://127.0.0.1:%d/" % GUIDE_PORT
    urls = [base + "s%d.xml" % k for k in range(SOURCES)]
    try:
        print("%d sources x %d channels x %d days, %.1f MB each, served at %.1f MB/s per "
              "connection, %.0f ms before the first byte; one run each"
              % (SOURCES, args.channels, args.days, size / 1e6, args.rate / 1e6,
                 args.first_byte * 1e3))
        alone = [download_alone(url) for url in urls]
        total, largest = sum(alone), max(alone)
        print("downloads alone (curl): %s s; sum %.1f s, largest %.1f s"
              % (", ".join("%.1f" % a for a in alone), total, largest))
        print("%-26s %8s %8s %10s %8s" % ("pass", "pass s", "x sum", "x largest", "stored"))
        for label, transfers in (("one transfer at once", 1), ("default (3 at once)", None),
                                 ("4 at once (test knob)", 4)):
            r = run_pass(args, urls, transfers)
            print("%-26s %8.1f %8.2f %10.2f %8d" % (label, r["seconds"], r["seconds"] / total,
                                                    r["seconds"] / largest, r["stored"]))

        slow_urls = list(urls)
        slow_urls[0] = base + "slow/s0.xml"
        print("the same with %s trickling at %.0f KB/s; host clock stubbed, +%.0f s at the first "
              "channel list:" % (slow_urls[0], args.slow_rate / 1e3, JUMP))
        for label, transfers in (("one transfer at once", 1), ("default (3 at once)", None)):
            r = run_pass(args, slow_urls, transfers, JUMP)
            next_pass = r["pass_start"] + 3600
            finished = {line.rsplit(":", 1)[0]: at for line, at in r["lines"]
                        if line.endswith(": finished")}
            ages = ["%s %.0f s" % (url.rsplit("/", 1)[1], next_pass - finished[url])
                    for url in slow_urls if url in finished]
            print("  %s: pass ended %.0f s into its hour (%.1f s of real time), next pass at "
                  "3600 s" % (label, r["pass_end"] - r["pass_start"], r["wall"]))
            print("    %s" % r["outcomes"][0])
            print("    age of the other sources' keys at the end of the hour: %s" % ", ".join(ages))
    finally:
        server.close()
        redis.stop()


if __name__ == "__main__":
    main()
