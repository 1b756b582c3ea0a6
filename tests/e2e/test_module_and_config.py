"""The module as a host sees it after import, and load_conf against real configuration files."""

import logging
import subprocess
import sys

import pytest

from conftest import CONF_DIR, REDIS_PASSWORD, write_config


def test_import_gives_initial_state_and_does_not_start_the_service():
    # A fresh interpreter: state as after load, and importing neither blocks nor prints.
    code = (
        "import logging, epg\n"
        "assert epg.GBROKER is None\n"
        "assert epg.SOURCES == set() and type(epg.SOURCES) is set\n"
        "assert epg.HEADERS == {'User-Agent': 'kel/2.3'} and type(epg.HEADERS) is dict\n"
        "assert epg.logger is logging.getLogger()\n"
        "assert epg.LAST_PASS is None\n"
        "assert len(logging.getLogger().handlers) == 1\n"
        "assert all(callable(getattr(epg, f)) for f in ('main', 'load_conf', 'load_epg'))\n"
        "assert issubclass(epg.Error, Exception)\n"
        "print('ok')\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"
    assert result.stderr == ""


def test_basic_config_writes_level_logger_and_message_to_stderr():
    code = "import logging, epg\nepg.logger.setLevel(logging.INFO)\nepg.logger.info('hello')\n"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert result.stderr == "INFO:root:hello\n"


@pytest.mark.parametrize("sources, expected", [
    # duplicates collapse into one entry
    (["http://a.example/g.xml", "http://a.example/g.xml"], {"http://a.example/g.xml"}),
    # the excluded provider: exact, longer; but not elsewhere in a URL, over https, or in upper case
    (["http://xmltv.example-provider.net", "http://xmltv.example-provider.net/all.tar.gz",
      "http://mirror.example/http://xmltv.example-provider.net/x.xml",
      "https://xmltv.example-provider.net/x.xml", "HTTP://XMLTV.EXAMPLE-PROVIDER.NET/x.xml"],
     {"http://mirror.example/http://xmltv.example-provider.net/x.xml",
      "https://xmltv.example-provider.net/x.xml", "HTTP://XMLTV.EXAMPLE-PROVIDER.NET/x.xml"}),
    ([], set()),
])
def test_load_conf_fills_sources(epg, caplog, sources, expected):
    write_config(sources)
    caplog.set_level(logging.INFO)
    epg.load_conf()
    assert epg.SOURCES == expected
    assert isinstance(epg.GBROKER, epg.StoreClient)
    [record] = [r for r in caplog.records if r.getMessage().startswith("sources: ")]
    # the set exactly as Python prints it, in its own iteration order
    assert record.getMessage() == "sources: %s" % epg.SOURCES
    assert record.args == ()  # formatted before it was handed over


def test_load_conf_adds_to_sources_and_replaces_the_client(epg):
    write_config(["http://a.example/1.xml"])
    epg.load_conf()
    first = epg.GBROKER
    write_config(["http://a.example/2.xml"])
    epg.load_conf()
    assert epg.SOURCES == {"http://a.example/1.xml", "http://a.example/2.xml"}
    assert epg.GBROKER is not first


def test_passwords_are_masked_in_the_sources_line_and_never_in_repr(epg, caplog):
    write_config(["http://user:topsecret@a.example/g.xml"], password="brokersecret")
    caplog.set_level(logging.INFO)
    epg.load_conf()
    assert epg.SOURCES == {"http://user:topsecret@a.example/g.xml"}  # downloaded as configured
    assert "sources: {'http://user:***@a.example/g.xml'}" in caplog.messages
    assert "brokersecret" not in repr(epg.GBROKER)
    assert "topsecret" not in caplog.text


@pytest.mark.parametrize("broker, guide, error, match", [
    ("b8_pass: x\n", None, FileNotFoundError, "epg.yml"),
    (None, "sources: []\n", FileNotFoundError, "broker.yml"),
    ("other: 1\n", "sources: []\n", "ConfigError", "b8_pass"),
    ("b8_pass: x\n", "other: []\n", "ConfigError", "sources"),
    ("b8_pass: x\n", "sources: http://a.example/\n", "ConfigError", "sequence"),
    ("- a\n", "sources: []\n", "ConfigError", "mapping"),
    ("b8_pass: [x\n", "sources: []\n", "ConfigError", "YAML"),
])
def test_load_conf_failures_name_the_file_and_the_problem(epg, broker, guide, error, match):
    import os
    os.makedirs(CONF_DIR, exist_ok=True)
    for name, text in (("broker.yml", broker), ("epg.yml", guide)):
        if text is not None:
            with open(CONF_DIR + name, "w") as f:
                f.write(text)
    expected = getattr(epg, error) if isinstance(error, str) else error
    with pytest.raises(expected, match=match):
        epg.load_conf()


def test_a_non_string_source_fails_after_the_ones_before_it(epg):
    write_config(None, guide_text="sources:\n  - http://a.example/1.xml\n  - 42\n  - http://a.example/2.xml\n")
    with pytest.raises(epg.ConfigError, match="not a string"):
        epg.load_conf()
    assert epg.SOURCES == {"http://a.example/1.xml"}
    assert isinstance(epg.GBROKER, epg.StoreClient)


def test_store_client_connects_lazily_and_reconnects(epg, redis_server, store):
    client = epg.StoreClient(password=REDIS_PASSWORD)
    assert client.set("k", "v", ex=100) is True
    assert client.get("k") == "v" and 0 < store.ttl("k") <= 100
    redis_server.stop()
    with pytest.raises(epg.StoreError, match="127.0.0.1:6378"):
        client.get("k")
    redis_server.start()
    assert client.get("k") is None  # a new, empty server: the client connected afresh
    wrong = epg.StoreClient(password="not-the-password")
    with pytest.raises(epg.StoreError) as failure:
        wrong.set("k", "v")
    assert "not-the-password" not in str(failure.value)


@pytest.mark.parametrize("source, name", [
    (b"http://127.0.0.1:8000/g.xml", "bytes"), (None, "NoneType"), (42, "int"),
    (["http://127.0.0.1:8000/g.xml"], "list")])
def test_load_epg_refuses_a_source_that_is_not_str(epg, guide_server, source, name):
    with pytest.raises(TypeError, match="^source must be a URL string, not %s$" % name):
        epg.load_epg([], source)
    assert guide_server.requests == []  # refused before anything was fetched


@pytest.mark.parametrize("name, value, message", [
    ("k", 42, "value must be str or bytes, not int"),
    ("k", None, "value must be str or bytes, not NoneType"),
    ("k", ["v"], "value must be str or bytes, not list"),
    (7, "v", "name must be str or bytes, not int")])
def test_store_client_set_refuses_values_that_are_not_text(epg, store, name, value, message):
    client = epg.StoreClient(password=REDIS_PASSWORD)
    with pytest.raises(TypeError, match="^%s$" % message):
        client.set(name, value)
    assert store.keys("*") == []  # nothing was sent
    assert client.set(b"k", b"v") is True and store.get("k") == "v"  # bytes are text too
