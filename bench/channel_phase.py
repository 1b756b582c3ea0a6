"""Measures the channel phase of load_epg on a generated guide against a real Redis.

Run through scripts/bench, which builds everything and runs this inside a private namespace (the
guide pass uses the fixed work directory /tmp/kel/epg/). Prints, in one run: the bare expat parse of
the guide, the channel phase with INFO logging and with logging off for 100, 1000 and 3000 listed
channels, their ratios to the bare parse, and the channel phase's memory. Then INFO logging against
the host's own floors (logger.info, and makeRecord+handle, from Python loops), with the channel
phase called from a small and from a large function, and with a GBROKER that does not wait for
Redis, for 1000 channels x 7 days and for 10,000 channels x 1 day (a smaller guide per channel
keeps that one at a size that runs in seconds).
Then, with logging off, the channel phase against its floor: the bare parse plus the same SETs
of the same JSON sent pipelined by redis-cli --pipe, for 1000 channels x 7 days and 10,000
channels x 2 days (--floor-only runs just these rows). --module NAME=DIR (repeatable) runs the
floor and the logging rows for each build given, alternating, so that builds compare in one run.
Then whole load_epg passes over the unchanged guide: served without validators (every pass
downloads it) next to served with ETag and Last-Modified (every pass after the first is a
conditional request answered 304), with the bytes the server sent per pass. --logging-only runs
just the logging rows, --passes-only just the passes.
"""

import argparse
import email.utils
import json
import logging
import os
import subprocess
import sys
import tempfile
import time
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from support import RecordingServer, RedisServer, Route  # noqa: E402

DAYS = 7
PER_DAY = 24
WORDS = ("Nachrichten", "Café", "Übertragung", "Résumé", "naïve", "€uro", "Straße", "coöperation",
         "Fish & Chips", "Señor", "Þórr", "ąčęėįšųūž", "Grüße", "crème brûlée", "smørrebrød")


def write_guide(path, channels, days=DAYS):
    """An XMLTV guide in the shape real ones have: programmes of all channels interleaved by time."""
    start = 1714521600  # 2024-05-01 00:00:00 UTC
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE tv SYSTEM "xmltv.dtd">\n')
        f.write('<tv generator-info-name="bench">\n')
        for c in range(channels):
            f.write('  <channel id="ch%d.example"><display-name>Channel %d</display-name></channel>\n' % (c, c))
        for slot in range(days * PER_DAY):
            t0 = time.gmtime(start + slot * 3600 - 3600)  # local time at +0100
            t1 = time.gmtime(start + slot * 3600)
            begin = time.strftime("%Y%m%d%H%M%S", t0)
            end = time.strftime("%Y%m%d%H%M%S", t1)
            for c in range(channels):
                w = escape(WORDS[(slot + c) % len(WORDS)])
                v = escape(WORDS[(slot * 7 + c) % len(WORDS)])
                f.write(
                    '  <programme start="%s +0100" stop="%s +0100" channel="ch%d.example">\n'
                    '    <title lang="en">%s %d &amp; more</title>\n'
                    '    <sub-title lang="en">Episode %d: %s</sub-title>\n'
                    '    <desc lang="en">%s and %s: a programme about %s, with guests, reports from '
                    'the region and a look at what comes next &#8212; %d.</desc>\n'
                    '    <credits><director>%s Director</director><actor>%s One</actor>'
                    '<actor>%s Two</actor></credits>\n'
                    '    <date>20%02d</date>\n'
                    '    <category lang="en">%s</category>\n'
                    '    <category lang="en">Series</category>\n'
                    '    <icon src="http://images.example/ch%d/%d.jpg" />\n'
                    '    <episode-num system="xmltv_ns">%d.%d.</episode-num>\n'
                    '    <rating system="VCHIP"><value>TV-PG</value></rating>\n'
                    '  </programme>\n' % (begin, end, c, w, slot, slot % 40, v, w, v, w.lower(), c,
                                          v, w, v, slot % 25, "News" if c % 3 else "Sport", c,
                                          slot, slot % 9, slot % 30))
        f.write("</tv>\n")


def validators(guide):
    """An ETag and the Last-Modified of the guide file, as a web server makes them."""
    st = os.stat(guide)
    return {"ETag": '"%x-%x"' % (st.st_mtime_ns, st.st_size),
            "Last-Modified": email.utils.formatdate(st.st_mtime, usegmt=True)}


def serve(guide):
    """A loopback server of the guide file at /guide.xml with its Last-Modified, as a static file
    server has it: every pass after the first is a conditional request answered 304."""
    with open(guide, "rb") as f:
        body = f.read()
    last_modified = {"Last-Modified": validators(guide)["Last-Modified"]}
    return RecordingServer(0, {"/guide.xml": Route(body, headers=last_modified)})


def serve_counting(guide):
    """/plain/guide.xml serves the guide with no validators; /validated/guide.xml with an ETag
    and a Last-Modified, answering 304 to a matching conditional request; /bytes tells how many
    body bytes the two have sent so far."""
    with open(guide, "rb") as f:
        body = f.read()
    server = RecordingServer(0, {"/plain/guide.xml": Route(body),
                                 "/validated/guide.xml": Route(body, headers=validators(guide))})
    server.routes["/bytes"] = lambda: Route(str(
        sum(n for path, n in server.bytes_by_path.items() if path != "/bytes")).encode())
    return server


def redis_server(args):
    """The benchmarks' redis-server, configured in a directory of its own below args.workdir."""
    return RedisServer(tempfile.mkdtemp(prefix="redis-", dir=args.workdir), args.redis_password,
                       args.redis_port)


def measure_passes(args):
    """Whole load_epg passes of every channel over one unchanged guide, served at two URLs (args.url
    names both, comma-separated): passes alternate between them so that a shared machine's drift
    affects both alike. Prints the best time of args.repeat passes per URL after a first one, and
    the body bytes the server sent per pass."""
    import urllib.request
    import epg
    epg.GBROKER = epg.StoreClient(port=args.redis_port, password=args.redis_password)
    epg.logger.setLevel(logging.WARNING)
    channels = [{"tvgid": "ch%d.example" % c, "uid": 100000 + c, "id": "ch%d" % c}
                for c in range(args.listed)]
    urls = args.url.split(",")
    base = urls[0].rsplit("/", 2)[0]

    def sent():
        with urllib.request.urlopen(base + "/bytes") as response:
            return int(response.read())

    results = {url: {"seconds": float("inf"), "download": float("inf"), "bytes": 0} for url in urls}
    for url in urls:
        epg.load_epg(channels, url)  # the first pass of the hour downloads the guide either way
    for _ in range(args.repeat):
        for url in urls:
            r = results[url]
            t = time.perf_counter()
            epg.load_epg([], url)  # download and unpacking only
            r["download"] = min(r["download"], time.perf_counter() - t)
            before = sent()
            t = time.perf_counter()
            epg.load_epg(channels, url)
            r["seconds"] = min(r["seconds"], time.perf_counter() - t)
            r["bytes"] = max(r["bytes"], sent() - before)
    for url in urls:
        results[url]["stored"] = sum(1 for c in range(args.listed)
                                     if epg.GBROKER.get("guide:%d" % (100000 + c)))
    print(json.dumps([results[url] for url in urls]))


# The host's own cost of the "programme found" records: the same calls, made by Python itself.
LOGGING_ALONE = """
import logging, os, sys, time
logging.basicConfig()
logger = logging.getLogger()
logger.setLevel(logging.INFO)
logger.handlers[0].stream = open(os.devnull, "w")
n = int(sys.argv[1])
t = time.perf_counter()
for _ in range(n):
    logger.info("programme found: ch1.example")
print(time.perf_counter() - t)
"""


# Where the calls are made from: a function of a few lines, or one with 400 lines of other work
# before them (logging looks up the caller's line for every logger.info, and on newer CPython that
# lookup grows with the size of the function).
CALLERS = """
import epg

def small(work, *args):
    return work(*args)

def large(work, *args):
    total = 0
%s    return work(*args)
""" % "".join("    total += len(str(%d))\n" % i for i in range(400))

# The host's floors: the same records made by Python itself, from a small or a large function;
# and, once the caller is known, what logger.info does after its lookup (makeRecord and handle).
FLOOR_LOOPS = """
import logging

def info_loop_small(logger, n, message):
    for _ in range(n):
        logger.info(message)

def info_loop_large(logger, n, message):
    total = 0
%s    for _ in range(n):
        logger.info(message)

def record_loop(logger, n, message):
    name, fn, lno, func = logger.name, "caller.py", 1, "caller"
    for _ in range(n):
        logger.handle(logger.makeRecord(name, logging.INFO, fn, lno, message, (), None, func,
                                        None, None))
""" % "".join("    total += len(str(%d))\n" % i for i in range(400))


def load_source(name, source, directory):
    path = os.path.join(directory, name + ".py")
    with open(path, "w") as f:
        f.write(source)
    namespace = {"__name__": name}
    exec(compile(source, path, "exec"), namespace)
    return namespace


def info_logger():
    """The service's logging at INFO, writing formatted records to /dev/null."""
    import epg
    epg.logger.setLevel(logging.INFO)
    epg.logger.handlers[0].stream = open(os.devnull, "w")
    return epg.logger


def measure_logging(args):
    """The INFO scenarios of one guide in this process, each repetition timing them all one after
    the other (so that a shared machine's drift affects them alike): the bare parse, the host's
    floors for as many records as the guide has programmes, the channel phase called from a
    small and from a large function, and from the small one with a GBROKER that does not wait
    for Redis. Prints the best time of each."""
    import epg
    callers = load_source("callers", CALLERS, args.workdir)
    loops = load_source("loops", FLOOR_LOOPS, args.workdir)
    logger = info_logger()
    redis_store = epg.StoreClient(port=args.redis_port, password=args.redis_password)
    channels = [{"tvgid": "ch%d.example" % c, "uid": 100000 + c, "id": "ch%d" % c}
                for c in range(args.listed)]
    message = "programme found: ch1.example"

    class Discarding:
        """A GBROKER that answers at once: the phase without its waits for Redis."""
        def set(self, name, value, ex=None):
            pass

    def loop(name):
        t = time.perf_counter()
        loops[name](logger, args.records, message)
        return time.perf_counter() - t

    def phase(caller, store=None):
        epg.GBROKER = store or redis_store
        t = time.perf_counter()
        callers[caller](epg.load_epg, [], args.url)  # download and unpack only
        download = time.perf_counter() - t
        t = time.perf_counter()
        callers[caller](epg.load_epg, channels, args.url)
        return time.perf_counter() - t - download

    def phase_without_logging():
        logger.setLevel(logging.WARNING)
        try:
            return phase("small")
        finally:
            logger.setLevel(logging.INFO)

    scenarios = {
        "bare": lambda: bare_parse_seconds(args.bench_binary, args.guide, 1),
        "phase_off": phase_without_logging,
        "info_small": lambda: loop("info_loop_small"),
        "info_large": lambda: loop("info_loop_large"),
        "record": lambda: loop("record_loop"),
        "phase_small": lambda: phase("small"),
        "phase_large": lambda: phase("large"),
        "phase_no_redis": lambda: phase("small", Discarding()),
    }
    best = {name: float("inf") for name in scenarios}
    for _ in range(args.repeat):
        for name, run in scenarios.items():
            best[name] = min(best[name], run())
    print(json.dumps(best))


def module_env(directory):
    """The environment of a scenario process that imports the epg module from directory."""
    env = dict(os.environ)
    if directory:
        env["PYTHONPATH"] = directory
    return env


def builds(args):
    """(label, directory) of every build to measure; None: the one PYTHONPATH names."""
    if not args.module:
        return [("this build", None)]
    return [tuple(m.split("=", 1)) for m in args.module]


def resp_command(*args):
    """One command in the Redis protocol, as redis-cli --pipe reads it."""
    parts = [b"*%d\r\n" % len(args)]
    for arg in args:
        data = arg if isinstance(arg, bytes) else str(arg).encode()
        parts.append(b"$%d\r\n%s\r\n" % (len(data), data))
    return b"".join(parts)


def pipelined_sets_seconds(path, args):
    """One run of redis-cli --pipe over the commands in path: every SET sent while the replies
    are read, the floor of writing those values."""
    env = dict(os.environ, REDISCLI_AUTH=args.redis_password)
    with open(path, "rb") as commands:
        t = time.perf_counter()
        out = subprocess.run(["redis-cli", "-p", str(args.redis_port), "--pipe"], stdin=commands,
                             env=env, check=True, capture_output=True, text=True).stdout
        seconds = time.perf_counter() - t
    if "errors: 0," not in out:
        raise RuntimeError("redis-cli --pipe: " + out)
    return seconds


def measure_floor(args):
    """Logging off, in this process: each repetition times the bare parse, the channel phase and
    the same SETs of the JSON it stored sent by redis-cli --pipe, one after the other. Prints the
    best of each."""
    import epg
    epg.GBROKER = epg.StoreClient(port=args.redis_port, password=args.redis_password)
    epg.logger.setLevel(logging.WARNING)
    channels = [{"tvgid": "ch%d.example" % c, "uid": 100000 + c, "id": "ch%d" % c}
                for c in range(args.listed)]
    commands = os.path.join(args.workdir, "sets.resp")
    best = {"bare": float("inf"), "phase": float("inf"), "sets": float("inf")}
    for repetition in range(args.repeat):
        best["bare"] = min(best["bare"], bare_parse_seconds(args.bench_binary, args.guide, 1))
        t = time.perf_counter()
        epg.load_epg([], args.url)  # download and unpack only
        download = time.perf_counter() - t
        t = time.perf_counter()
        epg.load_epg(channels, args.url)
        best["phase"] = min(best["phase"], time.perf_counter() - t - download)
        if repetition == 0:
            with open(commands, "wb") as f:
                for channel in channels:
                    value = epg.GBROKER.get("guide:%d" % channel["uid"]).encode()
                    for key in ("guide:%d" % channel["uid"], "guide:" + channel["id"]):
                        f.write(resp_command("SET", key, value, "EX", 4000))
            best["json_mb"] = os.path.getsize(commands) / 1e6
        best["sets"] = min(best["sets"], pipelined_sets_seconds(commands, args))
    os.remove(commands)
    print(json.dumps(best))


def floor_rows(args):
    """Logging off: the channel phase against the bare parse plus pipelined SETs of its JSON."""
    print()
    print("channel phase, logging off, against the bare parse + the same SETs pipelined by "
          "redis-cli --pipe, best of %d (target: within 1.2x)" % args.repeat)
    print("%-10s %-8s %-4s %6s %7s %7s %7s %7s %7s" % (
        "build", "channels", "days", "MB", "parse", "SETs", "floor", "phase", "x floor"))
    for channels, days in ((1000, DAYS), (10000, 2)):
        directory = os.path.join(args.workdir, "floor-%d" % channels)
        os.makedirs(directory, exist_ok=True)
        guide = os.path.join(directory, "guide.xml")
        write_guide(guide, channels, days)
        size_mb = os.path.getsize(guide) / 1e6
        server = serve(guide)
        url = server.base + "/guide.xml"
        try:
            for label, module_dir in builds(args):
                out = subprocess.run(
                    [sys.executable, __file__, "--measure-floor", "--url", url, "--guide", guide,
                     "--listed", str(channels), "--workdir", directory,
                     "--redis-port", str(args.redis_port), "--redis-password", args.redis_password,
                     "--repeat", str(args.repeat), "--bench-binary", args.bench_binary],
                    check=True, capture_output=True, text=True, env=module_env(module_dir)).stdout
                r = json.loads(out.strip().splitlines()[-1])
                floor = r["bare"] + r["sets"]
                print("%-10s %-8d %-4d %6.1f %7.3f %7.3f %7.3f %7.3f %7.2f %s" % (
                    label, channels, days, size_mb, r["bare"], r["sets"], floor, r["phase"],
                    r["phase"] / floor, "within" if r["phase"] <= 1.2 * floor else "OVER"))
        finally:
            server.close()
            os.remove(guide)
    print("(seconds; SETs: redis-cli --pipe of the same two SETs per channel that the phase "
          "made)")


def logging_rows(args):
    """INFO logging against the host's floors, at 1000 and at 10,000 listed channels."""
    print()
    print("INFO channel phase against the host's logging floors, best of %d (target: the "
          "makeRecord+handle floor plus 1.5 x the bare parse)" % args.logging_repeat)
    print("%-8s %-4s %-8s %6s %7s %9s %10s %10s %7s %11s %11s %8s %7s %7s" % (
        "channels", "days", "records", "MB", "parse", "phase off", "info small", "info large",
        "record", "phase small", "phase large", "no Redis", "INFO-off", "target"))
    for channels, days in ((1000, DAYS), (10000, 1)):
        directory = os.path.join(args.workdir, "logging-%d" % channels)
        os.makedirs(directory, exist_ok=True)
        guide = os.path.join(directory, "guide.xml")
        write_guide(guide, channels, days)
        records = channels * days * PER_DAY
        size_mb = os.path.getsize(guide) / 1e6
        server = serve(guide)
        url = server.base + "/guide.xml"
        results = []
        try:
            for label, module_dir in builds(args):
                out = subprocess.run(
                    [sys.executable, __file__, "--measure-logging", "--url", url, "--guide", guide,
                     "--listed", str(channels), "--records", str(records), "--workdir", directory,
                     "--redis-port", str(args.redis_port), "--redis-password", args.redis_password,
                     "--repeat", str(args.logging_repeat), "--bench-binary", args.bench_binary],
                    check=True, capture_output=True, text=True,
                    env=module_env(module_dir)).stdout
                results.append((label, json.loads(out.strip().splitlines()[-1])))
        finally:
            server.close()
            os.remove(guide)
        for label, r in results:
            target = r["record"] + 1.5 * r["bare"]
            if len(results) > 1:
                print("%s:" % label)
            print(("%-8d %-4d %-8d %6.1f %7.3f %9.3f %10.3f %10.3f %7.3f %11.3f %11.3f %8.3f %7.3f"
                   " %7.3f %s") % (
                channels, days, records, size_mb, r["bare"], r["phase_off"], r["info_small"],
                r["info_large"], r["record"], r["phase_small"], r["phase_large"],
                r["phase_no_redis"], max(r["phase_small"], r["phase_large"]) - r["phase_off"],
                target, "within" if max(r["phase_small"], r["phase_large"]) <= target else "OVER"))
    print("(seconds; no Redis: the INFO phase from the small function with a GBROKER whose set "
          "returns at once;\n INFO-off: what the records cost inside the channel phase, to set "
          "against the record floor)")


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def bare_parse_seconds(bench_binary, guide, repetitions):
    """The best of `repetitions` single expat parses of the guide with no handlers installed."""
    report = json.loads(subprocess.run(
        [bench_binary, "--guide_file=" + guide, "--benchmark_filter=BM_BareExpatParse/0/",
         "--benchmark_format=json", "--benchmark_min_time=0.000001",
         "--benchmark_repetitions=%d" % repetitions],
        check=True, capture_output=True, text=True).stdout)
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    return min(b["real_time"] * scale[b["time_unit"]] for b in report["benchmarks"]
               if b.get("run_type") == "iteration")


def measure(args):
    """One scenario in this process: the channel phase of a load_epg call, timed and its peak memory."""
    import epg
    epg.GBROKER = epg.StoreClient(port=args.redis_port, password=args.redis_password)
    channels = [{"tvgid": "ch%d.example" % c, "uid": 100000 + c, "id": "ch%d" % c}
                for c in range(args.listed)]
    if args.logging:
        epg.logger.setLevel(logging.INFO)
        epg.logger.handlers[0].stream = open(os.devnull, "w")  # formatted and written, not shown
    else:
        epg.logger.setLevel(logging.WARNING)
    best_total = best_download = best_bare = float("inf")
    for _ in range(args.repeat):
        # Timed next to each other, so that a shared machine's drift affects both alike.
        best_bare = min(best_bare, bare_parse_seconds(args.bench_binary, args.guide, 1))
        t = time.perf_counter()
        epg.load_epg([], args.url)  # download and unpack only
        best_download = min(best_download, time.perf_counter() - t)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # restart the peak-RSS count (VmHWM) here
        before = rss_kib("VmRSS")
        t = time.perf_counter()
        epg.load_epg(channels, args.url)
        best_total = min(best_total, time.perf_counter() - t)
        peak = rss_kib("VmHWM")
    json_bytes = sum(len(epg.GBROKER.get("guide:%d" % (100000 + c)) or "") for c in range(args.listed))
    print(json.dumps({"phase": best_total - best_download, "download": best_download,
                      "bare": best_bare,
                      "rss_before_kib": before, "peak_kib": peak, "json_bytes": json_bytes}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench-binary", required=True)
    parser.add_argument("--redis-port", type=int, default=6390)
    parser.add_argument("--redis-password", default="bench-secret")
    parser.add_argument("--channels", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    # The logging rows compare scenarios a few tenths of a second apart on a machine whose speed
    # drifts: more rounds give each scenario its quiet moment.
    parser.add_argument("--logging-repeat", type=int, default=5)
    parser.add_argument("--workdir", default="/tmp/epg-bench")
    parser.add_argument("--passes-only", action="store_true",
                        help="only the rows of whole passes, with and without conditional requests")
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--measure-passes", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--url", help=argparse.SUPPRESS)
    parser.add_argument("--guide", help=argparse.SUPPRESS)
    parser.add_argument("--listed", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--logging", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--logging-only", action="store_true",
                        help="only the INFO logging rows against the host's floors")
    parser.add_argument("--measure-logging", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--records", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--floor-only", action="store_true",
                        help="only the rows of the phase against the parse + pipelined SETs")
    parser.add_argument("--measure-floor", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--module", action="append",
                        help="label=directory of a built epg module, for the floor and logging "
                             "rows (repeatable; default: the module on PYTHONPATH)")
    args = parser.parse_args()
    if args.measure_passes:
        return measure_passes(args)
    if args.measure:
        return measure(args)
    if args.measure_logging:
        return measure_logging(args)
    if args.measure_floor:
        return measure_floor(args)

    os.makedirs(args.workdir, exist_ok=True)
    with redis_server(args):
        if args.floor_only:
            return floor_rows(args)
        if not args.logging_only:
            guide, size = listed_rows(args)
        if not args.passes_only:
            if not args.logging_only:
                floor_rows(args)
            logging_rows(args)
    if not args.logging_only:
        pass_rows(args, guide, size)  # with a Redis of its own


def listed_rows(args):
    """The channel phase with INFO logging and with logging off for 100, 1000 and 3000 listed
    channels of one guide."""
    guide = os.path.join(args.workdir, "guide.xml")
    write_guide(guide, args.channels)
    size = os.path.getsize(guide)
    print("guide: %d channels x %d days x %d programmes = %d programmes, %.1f MB"
          % (args.channels, DAYS, PER_DAY, args.channels * DAYS * PER_DAY, size / 1e6))

    if args.passes_only:
        return guide, size

    bare_s = bare_parse_seconds(args.bench_binary, guide, args.repeat)
    print("bare expat parse (no handlers): %.3f s (%.0f MB/s)" % (bare_s, size / 1e6 / bare_s))

    records = args.channels * DAYS * PER_DAY
    out = subprocess.run([sys.executable, "-c", LOGGING_ALONE, str(records)], check=True,
                         capture_output=True, text=True).stdout
    logging_s = float(out)
    print("%d logger.info calls from a Python loop: %.3f s (%.1f us each, %.2f x parse)"
          % (records, logging_s, logging_s / records * 1e6, logging_s / bare_s))

    server = serve(guide)
    url = server.base + "/guide.xml"
    try:
        print("%-7s %-8s %8s %8s %8s %9s %9s %10s" % ("listed", "logging", "parse s", "phase s",
                                                       "x parse", "JSON MB", "RSS+ MB", "peak MB"))
        for listed in (100, args.channels, 3 * args.channels):
            for logging_on in (1, 0):
                out = subprocess.run(
                    [sys.executable, __file__, "--measure", "--bench-binary", args.bench_binary,
                     "--url", url, "--guide", guide, "--listed", str(listed), "--logging", str(logging_on),
                     "--redis-port", str(args.redis_port), "--redis-password", args.redis_password,
                     "--repeat", str(args.repeat)],
                    check=True, capture_output=True, text=True).stdout
                r = json.loads(out.strip().splitlines()[-1])
                growth = (r["peak_kib"] - r["rss_before_kib"]) / 1024
                print("%-7d %-8s %8.3f %8.3f %8.2f %9.1f %9.1f %10.1f" % (
                    listed, "INFO" if logging_on else "off", r["bare"], r["phase"],
                    r["phase"] / r["bare"],
                    r["json_bytes"] / 1e6, growth, r["peak_kib"] / 1024))
    finally:
        server.close()
    return guide, size


def pass_rows(args, guide, size):
    """Prints the whole-pass rows: the unchanged guide with and without conditional requests."""
    redis = redis_server(args).start()
    server = serve_counting(guide)
    base = server.base + "/"
    try:
        print("whole load_epg pass, %d channels, unchanged %.1f MB guide, best of %d alternated passes"
              " after a first one:" % (args.channels, size / 1e6, args.repeat))
        print("%-34s %10s %11s %8s %8s" % ("requests", "bytes", "download s", "pass s", "stored"))
        labels = ("unconditional (no validators)", "conditional (304, body from cache)")
        out = subprocess.run(
            [sys.executable, __file__, "--measure-passes", "--bench-binary", args.bench_binary,
             "--url", base + "plain/guide.xml," + base + "validated/guide.xml",
             "--listed", str(args.channels), "--redis-port", str(args.redis_port),
             "--redis-password", args.redis_password, "--repeat", str(args.repeat)],
            check=True, capture_output=True, text=True).stdout
        rows = json.loads(out.strip().splitlines()[-1])
        for label, r in zip(labels, rows):
            print("%-34s %10d %11.3f %8.3f %8d" % (label, r["bytes"], r["download"], r["seconds"],
                                                  r["stored"]))
        print("conditional / unconditional: download %.2f, pass %.2f"
              % (rows[1]["download"] / rows[0]["download"], rows[1]["seconds"] / rows[0]["seconds"]))
    finally:
        server.close()
        redis.stop()


if __name__ == "__main__":
    main()
