"""The `epg` command. Without arguments it is the service itself, `epg.main()`; --once runs one
pass and summarises it, --check tries the configuration without writing anything."""

import argparse
import logging
import sys

EX_CONFIG = 78  # sysexits.h: the configuration is wrong; the systemd unit does not restart on it


def _parser(version):
    parser = argparse.ArgumentParser(
        prog="epg",
        description="XMLTV programme-guide ingester. Without options it runs the service: reads "
                    "/usr/local/etc/kel/broker.yml and epg.yml, then stores every channel's "
                    "guide in Redis once an hour.",
        epilog="Exit status: 0 when everything succeeded, 1 when something failed, 78 for a "
               "configuration error.")
    parser.add_argument("--version", action="version", version="epg " + version)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--once", action="store_true",
                      help="run one pass over every source (no retries), print a summary per "
                           "source and exit; the status is 0 only if every source and channel "
                           "succeeded. It holds guides and judges sources by the state in "
                           "$STATE_DIRECTORY (as the unit's: systemd-run -p StateDirectory=epg), "
                           "else in /tmp/kel/epg-state")
    mode.add_argument("--check", action="store_true",
                      help="read the configuration, authenticate to Redis, fetch the channel "
                           "list and ask every source for its headers; writes nothing")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="with --once: also log a 'programme found' record per programme, "
                             "as the service does")
    return parser


def _size(count):
    for unit in ("B", "kB", "MB", "GB"):
        if count < 1000 or unit == "GB":
            return ("%d %s" % (count, unit)) if unit == "B" else ("%.1f %s" % (count, unit))
        count /= 1000.0


def _count(number, noun):
    return "%d %s%s" % (number, noun, "" if number == 1 else "s")


def horizon(seconds):
    """A horizon as the service's STATUS words it, cut towards zero: "45 min", "3 h", "6.2 days",
    negative for a guide that has run out; "-" for none."""
    if seconds is None:
        return "-"
    sign, magnitude = ("-" if seconds < 0 else ""), abs(int(seconds))
    if magnitude < 3600:
        return "%s%d min" % (sign, magnitude // 60)
    if magnitude < 86400:
        return "%s%d h" % (sign, magnitude // 3600)
    tenths = magnitude // 8640
    return "%s%d.%d days" % (sign, tenths // 10, tenths % 10)


def _flags(source):
    return ",".join(flag for flag in ("stale", "shrunk") if source.get(flag)) or "-"


def _named(names, more):
    return ", ".join(names) + (" and %d more" % more if more else "")


def _coverage(report):
    """The lines on the channels: how many have a guide and how far ahead, which have none, and
    of those the ones no guide carries with the ids they may have meant."""
    line = "%d/%d channels with a guide" % (report["channels_with_guide"],
                                            report["channels_listed"])
    if report["median_horizon_seconds"] is not None:
        line += ", %s ahead (shortest %s: %s)" % (
            horizon(report["median_horizon_seconds"]),
            horizon(report["shortest_horizon_seconds"]), report["shortest_horizon_channel"])
    lines = [line]
    if report["without_guide"]:
        lines.append("without a guide: " + _named(report["without_guide"],
                                                  report["without_guide_not_named"]))
    lines.extend(miss["message"] for miss in report["uncarried"])
    if report["uncarried_not_named"]:
        lines.append("and %d more channels that no guide carries" % report["uncarried_not_named"])
    lines.extend("auto_map: %s is read from %s, in %s" % (m["tvgid"], m["guide"],
                                                         ", ".join(m["sources"]))
                 for m in report["auto_mapped"])
    if report["unused_map"]:
        lines.append("channel_map names no listed channel: " + ", ".join(report["unused_map"]))
    return lines


def _kinds(counts):
    """"out_of_order 3, overlap 1": the kinds with any, or None."""
    named = ["%s %d" % (kind, n) for kind, n in (counts or {}).items() if n]
    return ", ".join(named) or None


def _faults(source):
    """A source's lines for the faulty programmes inside its guide and what was mended."""
    lines = []
    found = _kinds(source.get("programme_faults"))
    if found:
        example = source.get("programme_fault_example")
        if example:
            found += " (e.g. %s: %s to %s, %s)" % (example["channel"], example["start"],
                                                  example["stop"] or "no stop", example["kind"])
        lines.append("%s: faulty programmes: %s" % (source["source"], found))
    mended = _kinds(source.get("programme_fixes"))
    if mended:
        lines.append("%s: mended programmes: %s" % (source["source"], mended))
    return lines


def summary(report):
    """The --once table of a LAST_PASS report, as lines."""
    header = ("source", "result", "channels", "failed", "programmes", "bytes", "time", "horizon",
              "flags")
    rows = []
    for s in report["sources"]:
        rows.append((s["source"], "ok" if s["outcome"] == "ok" else "FAILED",
                     str(s["channels_stored"]), str(s["channels_failed"]), str(s["programmes"]),
                     _size(s["bytes"]), "%.1f s" % s["seconds"], horizon(s["horizon_seconds"]),
                     _flags(s)))
    widths = [max(len(row[i]) for row in [header] + rows) for i in range(len(header))]
    lines = ["  ".join(cell.ljust(w) if i < 2 or i == len(header) - 1 else cell.rjust(w)
                       for i, (cell, w) in enumerate(zip(row, widths))).rstrip()
             for row in [header] + rows]
    for s in report["sources"]:
        if s["outcome"] != "ok":
            lines.append("%s: %s" % (s["source"], s["outcome"]))
        if s["failed_channels"]:
            lines.append("%s: failed channels: %s" % (s["source"], ", ".join(s["failed_channels"])))
        lines.extend(_faults(s))
    lines.extend(_coverage(report))
    if "channels_filled" in report:
        lines.append("filled: %s; %s" % (_count(report["channels_filled"], "channel"), ", ".join(
            "%s %.1f h" % (s["source"], s["filled_hours"]) for s in report["sources"])))
    lines.append("%d/%d sources ok, %s, %s, %s, %.1f s" % (
        report["sources_ok"], len(report["sources"]), _count(report["channels_stored"], "channel"),
        _count(report["programmes"], "programme"),
        _count(report["channels_failed"], "failed channel"), report["seconds"]))
    return lines


def _without_programme_records(record):
    """A root-logger filter: --once shows its table, not one record per programme."""
    return not (isinstance(record.msg, str) and record.msg.startswith("programme found: "))


def _once(epg, verbose):
    if not verbose:
        # A filter, not the level: the module sets INFO when the pass starts, and the pass's other
        # records (its start, the sources, warnings) stay.
        logging.getLogger().addFilter(_without_programme_records)
    report = epg._once()
    for line in summary(report):
        print(line, flush=True)
    succeeded = report["sources_ok"] == len(report["sources"]) and report["channels_failed"] == 0
    return 0 if succeeded else 1


def run(argv=None):
    """The console script: returns the exit status."""
    try:
        import epg
    except ImportError as error:
        print("epg: cannot load the epg module: %s" % error, file=sys.stderr)
        return 1
    parser = _parser(epg.__version__)
    args = parser.parse_args(argv)
    if args.verbose and not args.once:
        parser.error("--verbose goes with --once (the service always logs every record)")
    try:
        if args.once:
            return _once(epg, args.verbose)
        if args.check:
            return 0 if epg._check() else 1
        epg.main()
        return 1  # main() never returns
    except KeyboardInterrupt:
        print("epg: interrupted", file=sys.stderr)
        return 130
    except Exception as error:  # one line each, never a traceback
        if getattr(error, "epg_configuration_error", False):
            print("epg: configuration error: %s" % error, file=sys.stderr)
            return EX_CONFIG
        print("epg: %s: %s" % (type(error).__name__, error), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(run())
