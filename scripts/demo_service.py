"""The service on sample data, run by scripts/demo inside a private network and mount namespace.

It starts a password-protected redis-server on 127.0.0.1:6378, a channel service on
127.0.0.1:5000 and a guide server on 127.0.0.1:8080 publishing guides made on the spot (plain
XMLTV, gzip, and a tar.gz of per-channel files), writes the service's two configuration files, and
runs the real epg.main() of the built module in a child interpreter. That child replaces
time.sleep: after each pass it prints what landed in Redis, then sleeps one second instead of an
hour, or stops after the last pass. The servers, guide builders and configuration writer are the
end-to-end tests' own (tests/e2e/support.py). Besides the standard library it needs only redis-py
(pinned in requirements-dev.txt, so in the project's .venv) for looking at the store, and the
module from the build. With --epg-command it runs one pass of an installed `epg` command (`epg --once`) instead,
and looks at Redis from here.
"""

import argparse
import datetime
import json
import logging
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
from xml.sax.saxutils import escape, quoteattr

import redis

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from support import (CHANNEL_SERVICE_PORT, CONF_DIR, STORE_PORT, ChannelService,  # noqa: E402
                     RecordingServer, RedisServer, Route, gzipped, port_is_free, stop_process,
                     tar_gz, write_config, xmltv)

GUIDE_PORT = 8080          # ours: any free port would do
GUIDE_BASE = "http://127.0.0.1:%d" % GUIDE_PORT
EXPIRY_SECONDS = 4000

# The sample channel list, as the channel service would send it. Each channel with a tvgid is
# published by exactly one of the three sources; "radio" has no guide at all.
CHANNELS = [
    {"tvgid": "news.example", "uid": 101, "id": "news", "name": "Example News"},
    {"tvgid": "sport.example", "uid": 102, "id": "sport", "name": "Example Sport"},
    {"tvgid": "cafe.example", "uid": 103, "id": "cafe", "name": "Télé Café"},
    {"tvgid": "kino.example", "uid": 104, "id": "kino", "name": "Kino Example"},
    {"tvgid": "kids.example", "uid": 105, "id": "kids", "name": "Kids Example"},
    {"tvgid": "", "uid": 106, "id": "radio", "name": "Radio Example (no guide)"},
]

# How each sample channel's guide is written: its source, UTC offset, programme length, titles.
SCHEDULES = {
    "news.example": ("tar.gz", datetime.timedelta(0), 60,
                     ["Morning Briefing", "World Report", "Markets & Money", "Late News"]),
    "sport.example": ("tar.gz", datetime.timedelta(hours=1), 120,
                      ["Match of the Day", "Tour de France: Étape 12", "Boxing Night"]),
    "cafe.example": ("plain", datetime.timedelta(hours=1), 90,
                     ["Café du matin", "Ночные новости", "東京の夜", "Tom & Jerry"]),
    "kino.example": ("plain", datetime.timedelta(hours=-3), 180,
                     ["Cinema Paradiso", "Amélie", "Der Himmel über Berlin"]),
    "kids.example": ("gzip", datetime.timedelta(hours=-3), 45,
                     ["Cartoon Hour", "Science Club", "Bedtime Stories"]),
}
# A channel the guides carry but the channel list does not: the service must ignore it.
UNLISTED = ("other.example", datetime.timedelta(0), 60, ["Not Listed Anywhere"])

PACKAGINGS = {"plain": "/guide.xml", "gzip": "/guide.xml.gz", "tar.gz": "/channels.tar.gz"}
GUIDE_DAYS = 3


def say(text=""):
    print("demo: " + text if text else "", flush=True)


# ---------------------------------------------------------------------------------------------
# Sample guides

def xmltv_time(moment, offset):
    local = moment + offset
    minutes = int(offset.total_seconds()) // 60
    sign = "+" if minutes >= 0 else "-"
    return "%s %s%02d%02d" % (local.strftime("%Y%m%d%H%M%S"), sign, abs(minutes) // 60,
                              abs(minutes) % 60)


def programmes_of(tvgid, offset, minutes, titles, now):
    """The programmes of one channel: from a few hours ago for GUIDE_DAYS days, as UTC times."""
    start = now.replace(minute=0, second=0, microsecond=0) - datetime.timedelta(hours=4)
    end = start + datetime.timedelta(days=GUIDE_DAYS)
    step = datetime.timedelta(minutes=minutes)
    programmes = []
    i = 0
    while start < end:
        title = titles[i % len(titles)]
        programmes.append({
            "channel": tvgid, "start": start, "stop": start + step, "offset": offset,
            "title": title,
            "subtitle": "Part %d" % (i + 1) if i % 3 == 0 else "",
            "desc": "%s, on %s." % (title, tvgid),
            "category": ["News", "Sport", "Film", "Kids"][i % 4],
            "rating": ["", "6", "12", "16"][i % 4],
        })
        start += step
        i += 1
    return programmes


def programme_xml(p):
    parts = ["  <programme start=%s stop=%s channel=%s>" % (
        quoteattr(xmltv_time(p["start"], p["offset"])),
        quoteattr(xmltv_time(p["stop"], p["offset"])), quoteattr(p["channel"]))]
    parts.append('    <title lang="xx">%s</title>' % escape(p["title"]))
    if p["subtitle"]:
        parts.append("    <sub-title>%s</sub-title>" % escape(p["subtitle"]))
    parts.append("    <desc>%s</desc>" % escape(p["desc"]))
    parts.append("    <category>%s</category>" % escape(p["category"]))
    if p["rating"]:
        parts.append('    <rating system="demo"><value>%s</value></rating>' % p["rating"])
    parts.append("  </programme>")
    return "\n".join(parts)


def xmltv_document(channel_programmes):
    channels = ['  <channel id=%s><display-name>%s</display-name></channel>'
                % (quoteattr(tvgid), escape(tvgid)) for tvgid in channel_programmes]
    programmes = [programme_xml(p) for ps in channel_programmes.values() for p in ps]
    return xmltv(channels + programmes, generator="epg demo").encode("utf-8")


def make_guides(now):
    """Returns ({path: body}, {tvgid: what Redis should hold for it})."""
    by_packaging = {packaging: {} for packaging in PACKAGINGS}
    expected = {}
    for tvgid, (packaging, offset, minutes, titles) in SCHEDULES.items():
        programmes = programmes_of(tvgid, offset, minutes, titles, now)
        by_packaging[packaging][tvgid] = programmes
        expected[tvgid] = {
            "packaging": packaging, "count": len(programmes),
            "tz": xmltv_time(now, offset).split()[1],
            "first": programmes[0]["start"].strftime("%Y-%m-%d %H:%M:%S"),
            "last": programmes[-1]["start"].strftime("%Y-%m-%d %H:%M:%S"),
            "titles": sorted({p["title"] for p in programmes}),
        }
    unlisted = programmes_of(UNLISTED[0], *UNLISTED[1:], now)[:6]
    single = dict(by_packaging["plain"], **{UNLISTED[0]: unlisted})
    bodies = {
        PACKAGINGS["plain"]: xmltv_document(single),
        PACKAGINGS["gzip"]: gzipped(xmltv_document(by_packaging["gzip"]), mtime=0),
        # One file per channel, named after the tvgid without its dots.
        PACKAGINGS["tar.gz"]: tar_gz({
            tvgid.replace(".", "") + ".xml": xmltv_document({tvgid: programmes})
            for tvgid, programmes in by_packaging["tar.gz"].items()}),
    }
    return bodies, expected


# ---------------------------------------------------------------------------------------------
# Servers

def store_client(password, timeout=5.0):
    """A redis-py client of the demo's redis-server (it connects on the first command)."""
    return redis.Redis(host="127.0.0.1", port=STORE_PORT, password=password,
                       socket_timeout=timeout, socket_connect_timeout=timeout)


def logged(server, name):
    """server, printing a line for each answer it gives (in one write: answers run at once)."""
    def answered(path, status, size):
        sys.stdout.write("  [%s] GET %s -> %d, %s bytes\n" % (name, path, status,
                                                             format(size, ",")))
        sys.stdout.flush()

    server.on_answer = answered
    return server


# ---------------------------------------------------------------------------------------------
# The orchestrating process

def run_demo(args):
    if os.environ.get("EPG_PRIVATE_NAMESPACE") != "1":
        say("this writes %s and /tmp/kel/ and uses fixed ports: run it through scripts/demo, "
            "which makes a private namespace first" % CONF_DIR)
        return 2
    busy = [port for port in (STORE_PORT, CHANNEL_SERVICE_PORT, GUIDE_PORT)
            if not port_is_free(port)]
    if busy:
        say("port(s) %s already in use in this namespace; run the demo in a fresh one "
            "(tests/e2e/run_in_namespace scripts/demo)" % ", ".join(map(str, busy)))
        return 2

    packagings = args.sources
    password = secrets.token_urlsafe(18)
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    bodies, expected = make_guides(now)
    sources = [GUIDE_BASE + PACKAGINGS[p] for p in packagings]

    workspace = tempfile.mkdtemp(prefix="epg-demo-")
    redis_server = RedisServer(workspace, password)
    child = None
    servers = []
    # SIGTERM (a killed demo, a CI timeout) takes the same cleanup path as Ctrl-C.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        redis_server.start()
        say("redis-server on 127.0.0.1:%d (password protected, no persistence, pid %d)"
            % (STORE_PORT, redis_server.process.pid))
        servers.append(logged(ChannelService(CHANNELS), "channel service"))
        say("channel service on 127.0.0.1:%d/channels: %d channels"
            % (CHANNEL_SERVICE_PORT, len(CHANNELS)))
        servers.append(logged(RecordingServer(GUIDE_PORT, {
            path: Route(body, headers={
                "Content-Type": "application/gzip" if path.endswith(".gz") else "text/xml"})
            for path, body in bodies.items()}), "guide server"))
        say("guide server on %s: %s" % (GUIDE_BASE, ", ".join(
            "%s (%s bytes)" % (path, format(len(body), ",")) for path, body in bodies.items())))
        write_config(sources, password)
        say("wrote %sbroker.yml and %sepg.yml (%d source%s)" % (
            CONF_DIR, CONF_DIR, len(sources), "" if len(sources) == 1 else "s"))

        if args.epg_command:
            return run_installed(args.epg_command, password, expected, packagings, workspace)
        spec = os.path.join(workspace, "spec.json")
        with open(spec, "w") as f:
            json.dump({"password": password, "passes": args.passes, "channels": CHANNELS,
                       "expected": expected, "packagings": packagings,
                       "module_dir": args.module_dir}, f)
        say("running epg.main() from %s, %d pass%s" % (
            args.module_dir, args.passes, "" if args.passes == 1 else "es"))
        say()
        env = dict(os.environ, PYTHONUNBUFFERED="1")
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--run-epg", spec],
                                 cwd=workspace, env=env)
        status = child.wait()
        child = None
        return status
    except KeyboardInterrupt:
        if child is not None:
            # Ctrl-C reached the child too; give it a moment to finish by itself.
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                pass
        say("interrupted")
        return 130
    except RuntimeError as e:
        say(str(e))
        return 2
    finally:
        if child is not None:
            stop_process(child)
        for server in servers:
            server.close()
        started = redis_server.process is not None
        redis_server.stop()
        shutil.rmtree(workspace, ignore_errors=True)
        if started:
            say("stopped redis-server and the two HTTP servers")


def run_installed(command, password, expected, packagings, workspace):
    """One pass of an installed `epg` command (`epg --once`), then what landed in Redis."""
    say("running %s --once" % command)
    say()
    notes = FailureNotes(CHANNELS, expected, packagings)
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    env.pop("PYTHONPATH", None)  # the installed package, not a build
    # Its log records with its output, in the order written.
    with subprocess.Popen([command, "--once"], cwd=workspace, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True) as once:
        for line in once.stdout:
            print(line, end="", flush=True)
            note = notes.note(line.rstrip("\n"))
            if note:
                print(note, flush=True)
    print()
    # 1: some channels failed, which the notes above explain or the verdict reports.
    if once.returncode not in (0, 1):
        say("%s --once exited with status %d" % (command, once.returncode))
        return 1
    say("%s --once exited with status %d. Redis now holds (keys guide:<uid> and guide:<id>):"
        % (command, once.returncode))
    with store_client(password) as store:
        rows, good = channel_rows(store, CHANNELS, expected, packagings)
    print_table(rows)
    print()
    return verdict(good, notes, len(expected))


# ---------------------------------------------------------------------------------------------
# The child that runs the service

class PassesDone(Exception):
    """Raised from the replaced time.sleep to end epg.main() after the last pass."""


class CondensingHandler(logging.StreamHandler):
    """Writes log records like the handler it replaces, but a run of identical "programme found"
    records (one per programme) becomes one line with a count."""

    def __init__(self, stream):
        super().__init__(stream)
        self.held, self.count = None, 0

    def emit(self, record):
        try:
            line = self.format(record)
        except Exception:
            self.handleError(record)
            return
        if line == self.held:
            self.count += 1
            return
        self.flush_held()
        if record.getMessage().startswith("programme found: "):
            self.held, self.count = line, 1
            return
        super().emit(record)

    def flush_held(self):
        if self.held is not None:
            line = self.held if self.count == 1 else "%s  [x%d]" % (self.held, self.count)
            self.held = None
            self.stream.write(line + "\n")
            self.stream.flush()


class StdoutAfterLogs:
    """sys.stdout that first releases a held log line, so the output keeps its order, and puts
    the demo's note under each line of the service that needs one."""

    def __init__(self, stream, handler, notes):
        self._stream, self._handler, self._notes = stream, handler, notes
        self._line = ""

    def write(self, text):
        self._handler.flush_held()
        written = self._stream.write(text)
        self._line += text
        *complete, self._line = self._line.split("\n")
        for line in complete:
            note = self._notes.note(line)
            if note:
                self._stream.write(note + "\n")
        return written

    def __getattr__(self, name):
        return getattr(self._stream, name)


def packaging_of(source):
    return next((p for p, path in PACKAGINGS.items() if source.endswith(path)), None)


class FailureNotes:
    """Says why the service failed a channel in a source (its `fail getting EPG for:` line): each
    sample channel is published by one source only, and the others have nothing for it."""

    PREFIX = "fail getting EPG for: "

    def __init__(self, channels, expected, packagings):
        self.tvgids = {}
        for ch in channels:
            for key in ("id", "uid"):
                if ch.get(key) is not None:
                    self.tvgids.setdefault(str(ch[key]), ch["tvgid"])
        self.expected, self.packagings = expected, packagings
        self.source = None
        self.explained, self.unexplained = 0, []

    def note(self, line):
        """The note for a line of the service's output, or None."""
        if line.endswith(": start"):
            self.source = line[:-len(": start")]
            return None
        if not line.startswith(self.PREFIX):
            return None
        name = line[len(self.PREFIX):]
        tvgid = self.tvgids.get(name)
        packaging = packaging_of(self.source or "")
        home = self.expected.get(tvgid, {}).get("packaging")
        if home is None or packaging is None or home == packaging:
            self.unexplained.append("%s in %s" % (name, self.source))
            if home is None:
                return "demo:   UNEXPECTED: %s is not a sample channel with a guide" % name
            return "demo:   UNEXPECTED: %s (tvgid %s) is in this source's guide" % (name, tvgid)
        self.explained += 1
        if packaging == "tar.gz":
            why = ("this archive has no %s.xml, and no other source has left a guide.xml yet"
                   % tvgid.replace(".", ""))
        else:
            why = "this %s guide has no programmes for it" % packaging
        where = ("its guide comes from the %s source" % home if home in self.packagings
                 else "its %s source is not configured" % home)
        return "demo:   why: %s (%s) has no guide in this source: %s; %s" % (
            name, tvgid, why, where)


def duration(seconds):
    """A wait as people say it: 60 min, 45 s, 0.5 s."""
    if seconds >= 5400:
        return "%.1f h" % (seconds / 3600)
    if seconds >= 90:
        return "%d min" % round(seconds / 60)
    if seconds >= 10:
        return "%d s" % round(seconds)
    return ("%.1f" % seconds).rstrip("0").rstrip(".") + " s"


def verdict(good, notes, wanted):
    """The demo's last line and its exit status."""
    if good and not notes.unexplained:
        text = "OK: all %d channels with a tvgid have their programmes in Redis, in UTC, under " \
               "both keys" % wanted
        if notes.explained:
            text += " (the %d `fail getting EPG for:` line%s: a source without that channel, " \
                    "as noted under each)" % (notes.explained, "" if notes.explained == 1 else "s")
        say(text)
        return 0
    if notes.unexplained:
        say("FAILED: the service failed channels that the source's guide carries: "
            + ", ".join(notes.unexplained))
    if not good:
        say("FAILED: not every channel with a tvgid has the programmes of its guide in Redis "
            "(rows marked WRONG)")
    return 1


def guide_problem(programmes, want, ttl):
    """What is wrong with a channel's stored guide compared with the one published, if anything."""
    if not programmes:
        return "no programmes"
    span = (len(programmes), programmes[0]["start"], programmes[-1]["start"])
    if span != (want["count"], want["first"], want["last"]):
        return "expected %d from %s to %s (UTC)" % (want["count"], want["first"], want["last"])
    if sorted({p["title"] for p in programmes}) != want["titles"]:
        return "titles differ from the guide's"
    if not 0 < ttl <= EXPIRY_SECONDS:
        return "TTL %s, expected at most %d" % (ttl, EXPIRY_SECONDS)
    return None


def channel_rows(store, channels, expected, packagings):
    """One row per sample channel, and whether every channel with a tvgid is as expected."""
    rows, good = [], True
    for ch in channels:
        tvgid = ch["tvgid"]
        keys = ("guide:%s" % ch["uid"], "guide:%s" % ch["id"])
        values = [store.get(key) for key in keys]
        ttl = store.ttl(keys[0])
        row = {"id": ch["id"], "uid": str(ch["uid"]), "tvgid": tvgid or '""', "source": "-",
               "tz": "", "count": "-", "first": "", "last": "", "ttl": "-", "check": "ok",
               "title": ""}
        if not tvgid:
            # A channel without a guide is skipped by the service: no key at all.
            present = [key for key, value in zip(keys, values) if value is not None]
            row["title"] = "(no tvgid: skipped)"
            if present:
                row["check"], row["title"], good = "WRONG", "unexpected key " + present[0], False
            rows.append(row)
            continue
        want = expected[tvgid]
        row["source"], row["tz"] = want["packaging"], want["tz"]
        problem = None
        if values[0] is None:
            problem = "no key " + keys[0]
        elif values[1] != values[0]:
            problem = "%s differs from %s" % (keys[1], keys[0])
        else:
            try:
                programmes = json.loads(values[0].decode("utf-8"))
            except ValueError as e:
                programmes, problem = None, "not JSON: %s" % e
            if not isinstance(programmes, list):
                problem = problem or "not a JSON array"
            else:
                row["count"], row["ttl"] = str(len(programmes)), str(ttl)
                if programmes:
                    row["first"], row["last"] = programmes[0]["start"], programmes[-1]["start"]
                    # A title that shows what the trip through XML kept: non-ASCII, entities.
                    titles = [p["title"] for p in programmes]
                    row["title"] = next((t for t in titles if not t.isascii() or "&" in t),
                                        titles[0])
                problem = guide_problem(programmes, want, ttl)
        if problem:
            if want["packaging"] not in packagings:
                problem += " (its %s source is not configured)" % want["packaging"]
            row["check"], row["title"], good = "WRONG", problem, False
        rows.append(row)
    return rows, good


def print_table(rows):
    columns = [("id", "id", "<"), ("uid", "uid", ">"), ("tvgid", "tvgid", "<"),
               ("source", "source", "<"), ("tz", "guide tz", "<"), ("count", "progs", ">"),
               ("first", "first start (UTC)", "<"), ("last", "last start (UTC)", "<"),
               ("ttl", "ttl", ">"), ("check", "check", "<")]
    widths = {key: max([len(head)] + [len(r[key]) for r in rows]) for key, head, _ in columns}
    def line(values):
        return "  " + "  ".join("%*s" % (widths[k] if a == ">" else -widths[k], values[k])
                                for k, _, a in columns)
    print(line({key: head for key, head, _ in columns}) + "  sample title")
    for row in rows:
        print(line(row) + "  " + row["title"])


def run_epg(spec_path):
    with open(spec_path) as f:
        spec = json.load(f)
    module_dir = os.path.realpath(spec["module_dir"])
    sys.path.insert(0, module_dir)
    try:
        import epg
    except ImportError as e:
        say("cannot import the module from %s: %s (build it: scripts/demo does)" % (module_dir, e))
        return 2
    where = os.path.dirname(os.path.realpath(epg.__file__))
    if where != module_dir:
        say("imported epg from %s, not from the build in %s" % (where, module_dir))
        return 2

    # The module configured a stderr handler when it was imported; keep its format.
    root = logging.getLogger()
    handler = CondensingHandler(sys.stderr)
    for old in list(root.handlers):
        handler.setFormatter(old.formatter)
        root.removeHandler(old)
    root.addHandler(handler)
    notes = FailureNotes(spec["channels"], spec["expected"], spec["packagings"])
    sys.stdout = StdoutAfterLogs(sys.stdout, handler, notes)

    real_sleep = time.sleep
    passes = spec["passes"]
    state = {"done": 0, "good": False}

    def after_pass(seconds):
        handler.flush_held()
        state["done"] += 1
        print()
        say("after pass %d of %d, epg.main() asked to sleep %s. Redis now holds "
            "(keys guide:<uid> and guide:<id>):" % (state["done"], passes, duration(seconds)))
        with store_client(spec["password"]) as store:
            rows, state["good"] = channel_rows(store, spec["channels"], spec["expected"],
                                                  spec["packagings"])
        print_table(rows)
        if state["done"] >= passes:
            raise PassesDone()
        say("sleeping 1 s instead of %s, then pass %d" % (duration(seconds), state["done"] + 1))
        print()
        real_sleep(1)

    time.sleep = after_pass
    try:
        epg.main()
    except PassesDone:
        pass
    except KeyboardInterrupt:
        handler.flush_held()
        say("interrupted during pass %d" % (state["done"] + 1))
        return 130
    except Exception:
        handler.flush_held()
        traceback.print_exc()
        say("epg.main() failed during pass %d (traceback above)" % (state["done"] + 1))
        return 2
    else:
        say("epg.main() returned, which it never should")
        return 2
    finally:
        time.sleep = real_sleep
        sys.stdout = sys.__stdout__

    print()
    return verdict(state["good"], notes, len(spec["expected"]))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--passes", type=int, default=1)
    parser.add_argument("--sources", default="plain,gzip,tar.gz",
                        help="packagings to configure as sources, comma-separated: "
                             "plain, gzip, tar.gz (default: all three)")
    parser.add_argument("--module-dir", help="directory holding the built epg module")
    parser.add_argument("--epg-command", metavar="PATH",
                        help="run one pass of this installed epg command (epg --once) instead "
                             "of epg.main() from --module-dir")
    parser.add_argument("--run-epg", metavar="SPEC", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.run_epg:
        return run_epg(args.run_epg)
    if args.passes < 1:
        parser.error("--passes must be at least 1")
    args.sources = [s.strip() for s in args.sources.split(",") if s.strip()]
    unknown = [s for s in args.sources if s not in PACKAGINGS]
    if unknown or not args.sources:
        parser.error("--sources takes plain, gzip and/or tar.gz, not %r" % ",".join(unknown))
    if args.epg_command and args.passes != 1:
        parser.error("--epg-command runs one pass")
    if not args.module_dir and not args.epg_command:
        parser.error("--module-dir or --epg-command is required")
    return run_demo(args)


if __name__ == "__main__":
    sys.exit(main())
