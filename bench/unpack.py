"""Times the download-and-unpack phase of load_epg (no channels listed) for builds side by side.

Run through scripts/bench-unpack, which runs this inside a private namespace (the guide pass uses
the fixed work directory /tmp/kel/epg/). Serves, from loopback, a gzip-compressed guide of 1000
channels x 7 days x 24 programmes (about 130 MB unpacked), the same guide as xz, and a tar.gz of
1000 per-channel files of the same programmes, and times load_epg([], url) for each build given with --module, in fresh
processes, alternating the builds so that a drift of the machine's speed hits them alike. The xz
guide is timed for the last build only (builds before xz support take it for a plain guide).
"""

import argparse
import gzip
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "e2e")]
from channel_phase import write_guide  # noqa: E402
from support import RecordingServer, Route, tar_gz  # noqa: E402

CHANNELS = 1000

TIMED = r'''
import shutil, sys, time, epg
shutil.rmtree("/tmp/kel", ignore_errors=True)
url, runs = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(runs):
    start = time.perf_counter()
    epg.load_epg([], url)
    times.append(time.perf_counter() - start)
print(" ".join("%.4f" % t for t in times), file=sys.stderr)
'''


def per_channel_archive(guide_path):
    """Splits the guide into one file per channel, as archive sources ship them."""
    header = b'<?xml version="1.0" encoding="UTF-8"?>\n<tv generator-info-name="bench">\n'
    parts = {}
    with open(guide_path, "rb") as f:
        programme = None
        for line in f:
            if line.startswith(b"  <programme "):
                channel = line.split(b'channel="', 1)[1].split(b'"', 1)[0]
                programme = parts.setdefault(channel, [header])
            if programme is not None:
                programme.append(line)
            if line.startswith(b"  </programme>"):
                programme = None
    members = {channel.replace(b".", b"").decode() + ".xml": b"".join(lines) + b"</tv>\n"
               for channel, lines in parts.items()}
    return (tar_gz(members, mtime=1714521600, compresslevel=6),
            sum(len(b"".join(v)) for v in parts.values()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", action="append", required=True,
                        help="name=directory holding the built epg module")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=3, help="load_epg calls per process")
    args = parser.parse_args()
    builds = [m.split("=", 1) for m in args.module]

    work = tempfile.mkdtemp(prefix="epg-unpack-bench-")
    try:
        guide_path = os.path.join(work, "guide.xml")
        write_guide(guide_path, CHANNELS)
        with open(guide_path, "rb") as f:
            guide = f.read()
        compressed = gzip.compress(guide, compresslevel=6)
        xz = subprocess.run(["xz", "-6", "-T4", "-c", guide_path], capture_output=True,
                            check=True).stdout
        archive, archive_bytes = per_channel_archive(guide_path)
        server = RecordingServer(0, {"/guide.xml.gz": Route(compressed),
                                     "/guide.xml.xz": Route(xz), "/all.tar.gz": Route(archive)})
        base = server.base
        print("guide: %.1f MB (gzip %.1f MB, xz %.1f MB); archive: %d files, %.1f MB (%.1f MB "
              "compressed)" % (len(guide) / 1e6, len(compressed) / 1e6, len(xz) / 1e6, CHANNELS,
                               archive_bytes / 1e6, len(archive) / 1e6))

        sources = (("gzip", "/guide.xml.gz", builds), ("archive", "/all.tar.gz", builds),
                   ("xz", "/guide.xml.xz", builds[-1:]))
        results = {(name, source): [] for source, _, timed in sources for name, _ in timed}
        for _ in range(args.rounds):
            for source, path, timed in sources:
                for name, directory in timed:
                    env = dict(os.environ, PYTHONPATH=directory)
                    done = subprocess.run([sys.executable, "-c", TIMED, base + path, str(args.runs)],
                                          env=env, capture_output=True, text=True, check=True)
                    results[(name, source)] += [float(t) for t in done.stderr.split()]
        print("%-8s %-8s %8s %8s %8s  (seconds, %d calls each)"
              % ("source", "build", "best", "median", "worst", args.rounds * args.runs))
        for source, _, timed in sources:
            for name, _ in timed:
                times = results[(name, source)]
                print("%-8s %-8s %8.3f %8.3f %8.3f" % (source, name, min(times),
                                                        statistics.median(times), max(times)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree("/tmp/kel", ignore_errors=True)


if __name__ == "__main__":
    main()
