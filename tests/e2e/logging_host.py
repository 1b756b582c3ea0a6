"""A host process for the logging tests, run by any interpreter the module is built for.

    python logging_host.py CASE GUIDE_URL REDIS_PASSWORD

Sets up the host's logging as CASE says, then, from a small and from a large (generated) function,
calls epg.load_epg on the guide and, from the very same line, logger.info once per expected
message; once more through functions that logging counts as its own. Prints JSON: per caller, the
records each way (every LogRecord attribute but the times, thread and process fields, as repr),
and how often logging's own Logger.info and findCaller ran for each.
"""

import io
import json
import logging
import os
import sys
import tempfile

import epg

MESSAGES = ["programme found: a.example"] * 3 + ["programme found: b.example"] * 4
CHANNELS = [{"tvgid": "a.example", "uid": 1, "id": "a"},
            {"tvgid": "b.example", "uid": 2, "id": "b"},
            {"tvgid": "c.example", "uid": 3, "id": "c"}]
VOLATILE = {"created", "msecs", "relativeCreated", "thread", "threadName", "process",
            "processName", "taskName"}
CALLER_FORMAT = ("%(levelname)s|%(name)s|%(pathname)s|%(filename)s|%(module)s|%(lineno)d|"
                 "%(funcName)s|%(message)s")

ORIGINAL = {"srcfile": logging._srcfile, "info": logging.Logger.info,
            "info_code": logging.Logger.info.__code__,
            "find_caller_code": logging.Logger.findCaller.__code__}

# The call under test and the reference calls share one line, so that logging sees one place.
CALL = ("    for message in ([None] if batched else MESSAGES): "
        "epg.load_epg(CHANNELS, url) if batched else logger.info(message)\n")


def write_callers(directory):
    """callers.py: small() is just the call; large() has 400 lines of work before it."""
    lines = ["import epg\n\nCHANNELS = MESSAGES = None\n\n\n",
             "def small(batched, url, logger):\n", CALL, "\n\n",
             "def large(batched, url, logger):\n", "    total = 0\n"]
    for i in range(400):
        lines.append("    total += len(str(%d)) * (1 if batched else 2)\n" % i)
    lines += [CALL, "    return total\n"]
    path = os.path.join(directory, "callers.py")
    with open(path, "w") as f:
        f.writelines(lines)
    sys.path.insert(0, directory)
    import callers
    callers.CHANNELS, callers.MESSAGES = CHANNELS, MESSAGES
    # The call made from code that logging counts as its own (3.8: its source file; newer: also
    # importlib's bootstrap), reached through a function of each kind: logging skips those frames.
    inner = {"epg": epg, "CHANNELS": CHANNELS, "MESSAGES": MESSAGES}
    exec(compile("def as_logging(batched, url, logger):\n" + CALL, logging._srcfile, "exec"), inner)
    exec(compile("def as_bootstrap(batched, url, logger):\n"
                 "    return as_logging(batched, url, logger)\n",
                 "<frozen importlib._bootstrap>", "exec"), inner)
    callers.internal = lambda batched, url, logger: inner["as_bootstrap"](batched, url, logger)
    return callers


class Keep(logging.Handler):
    """Stores every record it is given."""

    def __init__(self, level=logging.NOTSET):
        super().__init__(level)
        self.records = []

    def emit(self, record):
        self.records.append(record)


class EveryOther(logging.Filter):
    def __init__(self):
        super().__init__()
        self.seen = 0

    def filter(self, record):
        self.seen += 1
        return self.seen % 2 == 1


class DisableAfter(logging.Filter):
    """Lets `n` records through, then turns INFO off for the whole process."""

    def __init__(self, n):
        super().__init__()
        self.n = n

    def filter(self, record):
        self.n -= 1
        if self.n <= 0:
            logging.disable(logging.INFO)
        return True


class PrefixingLogger(logging.Logger):
    def info(self, msg, *args, **kwargs):
        super().info("sub: " + msg, *args, **kwargs)


class TaggingLogger(logging.Logger):
    def makeRecord(self, *args, **kwargs):
        record = super().makeRecord(*args, **kwargs)
        record.tagged_by = type(self).__name__
        return record


class PlainLogger:
    """Not a logging.Logger at all: notes each message and where its info was called from."""

    def __init__(self):
        self.records = []

    def info(self, message):
        caller = sys._getframe(1)
        self.records.append({"msg": repr(message), "funcName": caller.f_code.co_name,
                             "lineno": caller.f_lineno, "pathname": caller.f_code.co_filename})


def root_with(level=logging.INFO, **handler_args):
    root = logging.getLogger()
    root.setLevel(level)
    keep = Keep(**handler_args)
    root.addHandler(keep)
    return root, keep


def own_logger(logger_class):
    """A logger of the host's own class at INFO, outside the root's tree, keeping its records."""
    logger = logger_class("host.epg")
    keep = Keep()
    logger.addHandler(keep)
    logger.setLevel(logging.INFO)
    return logger, lambda: keep.records


def case_basic_config():
    stream = io.StringIO()
    logging.basicConfig(force=True, stream=stream, format=CALLER_FORMAT, level=logging.INFO)
    return logging.getLogger(), lambda: stream.getvalue().splitlines()


def case_stored():
    root, keep = root_with()
    return root, lambda: keep.records


def case_logger_filter():
    root, keep = root_with()
    root.addFilter(EveryOther())
    return root, lambda: keep.records


def case_handler_filter():
    root, keep = root_with()
    keep.addFilter(EveryOther())
    return root, lambda: keep.records


def case_record_factory():
    root, keep = root_with()
    made = [0]

    def factory(*args, **kwargs):
        record = logging.LogRecord(*args, **kwargs)
        made[0] += 1
        record.serial = made[0]
        return record

    logging.setLogRecordFactory(factory)
    return root, lambda: keep.records


def case_make_record_subclass():
    return own_logger(TaggingLogger)


def case_named_child():
    # INFO on the child only: the root's handler still gets the propagated records, whatever the
    # root's own level; a WARNING handler on the child gets none.
    root, at_root = root_with(level=logging.WARNING)
    child = logging.getLogger("host.epg")
    child.setLevel(logging.INFO)
    child.addHandler(Keep(level=logging.WARNING))
    return child, lambda: at_root.records


def case_no_propagation():
    root, at_root = root_with()
    child = logging.getLogger("host.epg")
    child.propagate = False
    on_child = Keep()
    child.addHandler(on_child)
    return child, lambda: at_root.records + on_child.records


def case_disable_info():
    root, keep = root_with()
    logging.disable(logging.INFO)
    return root, lambda: keep.records


def case_level_warning():
    root, keep = root_with(level=logging.WARNING)
    return root, lambda: keep.records


def case_logger_disabled():
    root, keep = root_with()
    root.disabled = True
    return root, lambda: keep.records


def case_disable_midway():
    root, keep = root_with()
    keep.addFilter(DisableAfter(2))
    return root, lambda: keep.records


def case_no_caller_lookup():
    root, keep = root_with()
    logging._srcfile = None
    return root, lambda: keep.records


def case_info_subclass():
    return own_logger(PrefixingLogger)


def case_patched_class_info():
    root, keep = root_with()

    def info(self, msg, *args, **kwargs):
        ORIGINAL["info"](self, "patched: " + msg, *args, **kwargs)

    logging.Logger.info = info
    return root, lambda: keep.records


def case_patched_instance_info():
    root, keep = root_with()
    root.info = lambda msg: root.warning("instance: " + msg)
    return root, lambda: keep.records


def case_plain_object():
    logger = PlainLogger()
    return logger, lambda: logger.records


def reset():
    logging.disable(logging.NOTSET)
    logging.setLogRecordFactory(logging.LogRecord)
    logging._srcfile = ORIGINAL["srcfile"]
    logging.Logger.info = ORIGINAL["info"]
    for logger in [logging.getLogger()] + [logging.getLogger(n) for n in ("host", "host.epg")]:
        for handler in logger.handlers[:]:
            logger.removeHandler(handler)
        for f in logger.filters[:]:
            logger.removeFilter(f)
        logger.__dict__.pop("info", None)
        logger.setLevel(logging.NOTSET)
        logger.disabled = False
        logger.propagate = True
    logging.getLogger().setLevel(logging.WARNING)


def described(record):
    if isinstance(record, (str, dict)):
        return record
    fields = {k: repr(v) for k, v in vars(record).items() if k not in VOLATILE}
    fields["getMessage()"] = record.getMessage()
    fields["type"] = type(record).__name__
    return fields


def run(case, function, batched, url):
    reset()
    logger, received = case()
    epg.logger = logger
    calls = {"info": 0, "findCaller": 0}

    def count(frame, event, arg):
        if event == "call":
            if frame.f_code is ORIGINAL["info_code"]:
                calls["info"] += 1
            elif frame.f_code is ORIGINAL["find_caller_code"]:
                calls["findCaller"] += 1

    sys.setprofile(count)
    try:
        function(batched, url, logger)
    finally:
        sys.setprofile(None)
    records = [described(r) for r in received()]
    reset()
    return {"records": records, "calls": calls}


def main():
    name, url, password = sys.argv[1:4]
    case = globals()["case_" + name]
    epg.GBROKER = epg.StoreClient(port=6378, password=password)
    callers = write_callers(tempfile.mkdtemp())
    result = {"version": list(sys.version_info[:2])}
    for size in ("small", "large", "internal"):
        function = getattr(callers, size)
        result[size] = {"batched": run(case, function, True, url),
                        "reference": run(case, function, False, url)}
    print(json.dumps(result))


if __name__ == "__main__":
    main()
