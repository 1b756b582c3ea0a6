"""Real servers for end-to-end tests: redis-server with a password on 127.0.0.1:6378, the channel
service on 127.0.0.1:5000 and a guide server on 127.0.0.1:8000, all inside the private namespace
made by tests/e2e/run_in_namespace."""

import logging
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

import support
from support import (CONF_DIR, STORE_PORT, WORK_DIR, ChannelService, RecordingServer,  # noqa: F401
                     RedisServer, Route, gzipped, tar_gz, xmltv)

REDIS_PASSWORD = "e2e-secret-pw"
GUIDE_PORT = 8000
GUIDE_BASE = "http://127.0.0.1:%d" % GUIDE_PORT


def pytest_configure(config):
    if os.environ.get("EPG_PRIVATE_NAMESPACE") != "1":
        raise pytest.UsageError(
            "end-to-end tests use the service's fixed ports and paths: run them through "
            "tests/e2e/run_in_namespace (scripts/test does)")
    # A test command started in the background (`cmd &` in a script, some CI runners) inherits
    # SIGINT ignored, and Python then installs no KeyboardInterrupt handler: the Ctrl-C tests
    # would wait for ever. They stand for a host with Python's usual handler, here and in the
    # hosts they start (a handled signal is reset to its default by exec; an ignored one is not).
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def dev_wheel(tmp_path_factory):
    """The repaired wheel for the development venv's CPython, a 3.11 like Debian 12's python3
    (scripts/setup makes .venv from python3), built once per run offline from the wheelhouse
    scripts/test fills: one wheel, not one per interpreter found. scripts/wheel checks it with a
    pass of its own before it names it."""
    repo = Path(__file__).resolve().parents[2]
    out = tmp_path_factory.mktemp("wheel")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env.update(PIP_NO_INDEX="1", PIP_FIND_LINKS=str(repo / "build/wheelhouse"),
               PIP_CONFIG_FILE=os.devnull, PYTHON=str(repo / ".venv/bin/python"))
    started = time.monotonic()
    result = subprocess.run([str(repo / "scripts/wheel"), "-w", str(out)], capture_output=True,
                            text=True, timeout=900, env=env, cwd=str(repo))
    assert result.returncode == 0, (result.stdout + result.stderr)[-4000:]
    path = Path(result.stdout.strip().splitlines()[-1])
    print("scripts/wheel took %.0f s" % (time.monotonic() - started))
    assert path.parent == out and "-cp311-" in path.name and "-manylinux_" in path.name, path
    return path


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    with RedisServer(str(tmp_path_factory.mktemp("redis")), REDIS_PASSWORD) as server:
        yield server


@pytest.fixture
def store(redis_server):
    """A redis-py client for looking at what the service stored; the database starts empty."""
    import redis
    if redis_server.process is None:
        redis_server.start()
    client = redis.Redis(host="127.0.0.1", port=STORE_PORT, password=REDIS_PASSWORD,
                         decode_responses=True)
    client.flushall()
    yield client
    client.close()


@pytest.fixture
def guide_server():
    with RecordingServer(GUIDE_PORT) as server:
        yield server


@pytest.fixture
def channel_service():
    """The channel service; .serve(channels) sets what it serves (or a Route in routes)."""
    with ChannelService() as server:
        yield server


@pytest.fixture
def epg():
    """The module under test with its state as after import, and an empty work directory."""
    import epg as module
    if os.path.islink("/tmp/kel"):
        os.unlink("/tmp/kel")
    shutil.rmtree("/tmp/kel", ignore_errors=True)
    shutil.rmtree(CONF_DIR, ignore_errors=True)
    module.GBROKER = None
    module.SOURCES = set()
    module.HEADERS = {"User-Agent": "kel/2.3"}
    module.logger = logging.getLogger()
    module.LAST_PASS = None
    yield module


def write_config(sources, password=REDIS_PASSWORD, broker_text=None, guide_text=None):
    support.write_config(sources, password, broker_text, guide_text)


# The WARNING records of a source's health ("<source> is stale: ...", "... has shrunk: ...", "...
# has 2 faulty programmes inside its guide: ..." and their recoveries), with or without the root
# logger's prefix: tests of other records set them aside, since a guide dated in the past makes
# its source stale, and many test guides repeat a programme.
HEALTH_RECORD = re.compile(
    r"^(WARNING:root:)?\S+ ((is stale|is no longer stale|has shrunk|is no longer shrunk): "
    r"|has (\d+|no) faulty programmes? inside its guide)")


def without_health_records(messages):
    return [m for m in messages if not HEALTH_RECORD.match(m)]


class PassDone(Exception):
    """Raised by the patched time.sleep to end main() after one pass."""


class FakeClock:
    """time.monotonic and time.sleep for main(): the clock stands still except for what the
    service sleeps and what `cost` says each source's work takes."""

    def __init__(self, monkeypatch, start=1000.0):
        self.now = start
        self.sleeps = []
        self.on_sleep = None  # called with the seconds before the clock moves
        monkeypatch.setattr(time, "monotonic", lambda: self.now)
        monkeypatch.setattr(time, "sleep", self.sleep)

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if self.on_sleep is not None:
            self.on_sleep(seconds)
        self.now += seconds


def run_on_clock(module, clock, passes=1):
    """Runs main() on the FakeClock until it has slept `passes` times; returns the sleeps."""
    def stop_after(seconds):
        if len(clock.sleeps) >= passes:
            raise PassDone()

    clock.on_sleep = stop_after
    with pytest.raises(PassDone):
        module.main()
    return clock.sleeps


def run_passes(module, monkeypatch, passes=1):
    """Runs main() on a new fake clock until it has slept `passes` times; returns the sleeps."""
    return run_on_clock(module, FakeClock(monkeypatch), passes)


def interrupt_after_first_pass(process, stored, timeout=60):
    """Waits until stored() says the service started as `process` has written its first pass,
    lets it go on into its hour of sleep, then sends Ctrl-C and returns its (stdout, stderr). Fails
    the test when nothing is stored within `timeout` seconds or the service ends before the
    signal."""
    try:
        deadline = time.monotonic() + timeout
        while not stored():
            if process.poll() is not None or time.monotonic() > deadline:
                process.kill()
                pytest.fail("no guides stored within %d s: %r" % (timeout, process.communicate()))
            time.sleep(0.05)
        time.sleep(0.3)  # past the pass, into its hour of sleep
        assert process.poll() is None, process.communicate()
        process.send_signal(signal.SIGINT)
        return process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
