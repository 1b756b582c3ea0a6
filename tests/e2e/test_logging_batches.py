"""The "programme found" records as the host's logging receives them: for every kind of host
logging, what load_epg emits equals, record by record and attribute by attribute, what calling
logger.info from the same line gives, on the newest and the oldest CPython the module supports.

Each case runs in a fresh host process (tests/e2e/logging_host.py), from a small and from a large
calling function, and through functions whose frames logging skips as its own."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import GUIDE_BASE, REDIS_PASSWORD, Route, xmltv

HOST = str(Path(__file__).with_name("logging_host.py"))
GUIDE = xmltv(
    [("a.example", "2021050120%02d00 +0000" % m, "2021050120%02d00 +0000" % (m + 10), "A")
     for m in (0, 10, 20)]
    + [("b.example", "2021050121%02d00 +0000" % m, "2021050121%02d00 +0000" % (m + 10), "B")
       for m in (0, 10, 20, 30)]).encode()

# case: (records the host receives, whether the module may build them itself rather than
# calling the logger's info once per record)
CASES = {
    "basic_config": (7, True),
    "stored": (7, True),
    "logger_filter": (4, True),
    "handler_filter": (4, True),
    "record_factory": (7, True),
    "make_record_subclass": (7, True),
    "named_child": (7, True),
    "no_propagation": (7, True),
    "disable_info": (0, True),
    "level_warning": (0, True),
    "logger_disabled": (0, True),
    "disable_midway": (2, True),
    "no_caller_lookup": (7, True),
    "info_subclass": (7, False),
    "patched_class_info": (7, False),
    "patched_instance_info": (7, False),
    "plain_object": (7, False),
}


def interpreters():
    yield pytest.param(sys.executable, None, id="py%d%d" % sys.version_info[:2])
    python38 = os.environ.get("EPG_PYTHON38")
    module_dir = os.environ.get("EPG_PYTHON38_MODULE_DIR")
    reason = None
    if not python38:
        reason = "no CPython 3.8 found (scripts/test looks in pyenv and on PATH, or EPG_PYTHON38)"
    elif not module_dir or not any(Path(module_dir).glob("epg.cpython-38-*.so")):
        reason = "no module built for CPython 3.8 (EPG_PYTHON38_MODULE_DIR)"
    marks = [pytest.mark.skip(reason=reason)] if reason else []
    yield pytest.param(python38, module_dir, id="py38", marks=marks)


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("python, module_dir", list(interpreters()))
def test_batched_records_equal_those_of_logger_info(python, module_dir, case, epg, store,
                                                    guide_server):
    guide_server.routes["/g.xml"] = Route(GUIDE)
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir
    result = subprocess.run([python, HOST, case, GUIDE_BASE + "/g.xml", REDIS_PASSWORD],
                            capture_output=True, text=True, timeout=120, env=env,
                            cwd=os.path.dirname(HOST))
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    if module_dir:
        assert report["version"] == [3, 8]
    count, built_by_module = CASES[case]
    for size in ("small", "large", "internal"):
        batched, reference = report[size]["batched"], report[size]["reference"]
        assert len(reference["records"]) == count, (size, reference)
        for got, expected in zip(batched["records"], reference["records"]):
            assert got == expected, size
        assert len(batched["records"]) == count, size
        if built_by_module:
            # Neither logger.info nor a caller lookup per record: the records came from
            # makeRecord and handle.
            assert batched["calls"] == {"info": 0, "findCaller": 0}, size
    assert store.get("guide:b") is not None
