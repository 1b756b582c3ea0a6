"""The configuration files read by load_conf against the host's own loader (PyYAML's safe_load,
YAML 1.1) on the same small files: where the loader builds a configuration, load_conf builds the
same sources and the same password, and where it refuses the file, load_conf refuses it too; the
rows marked as departures are where the service is stricter on purpose."""

import pytest
import yaml

from conftest import REDIS_PASSWORD, write_config

PW = REDIS_PASSWORD
EXCLUDED = "http://xmltv.example-provider.net"
A, B = "http://a.example/g.xml", "http://b.example/g.xml.gz"
PLAIN_GUIDE = "sources: [%s]\n" % A
PLAIN_BROKER = "b8_pass: %s\n" % PW


def host_reads(broker, guide):
    """What the host's load_conf makes of the two texts: (password, sources), or None when it
    fails."""
    try:
        password = yaml.load(broker, Loader=yaml.SafeLoader)["b8_pass"]
        sources = set()
        for source in yaml.load(guide, Loader=yaml.SafeLoader)["sources"]:
            if not source.startswith(EXCLUDED):
                sources.add(source)
        return password, sources
    except Exception:  # noqa: BLE001 - every failure stops the host's service alike
        return None


# (name, broker.yml, epg.yml); each is also read by the host's loader.
AGREED = [
    ("plain", PLAIN_BROKER, PLAIN_GUIDE),
    ("merge one mapping", "base: &b {b8_pass: %s}\n<<: *b\n" % PW, PLAIN_GUIDE),
    ("merge a list, the earlier wins",
     "a: &a {b8_pass: %s}\nb: &b {b8_pass: other}\n<<: [*a, *b]\n" % PW, PLAIN_GUIDE),
    ("own key over a merged one", "base: &b {b8_pass: other}\n<<: *b\nb8_pass: %s\n" % PW,
     PLAIN_GUIDE),
    ("merge of a merge", "a: &a {b8_pass: %s}\nb: &b {<<: *a}\n<<: *b\n" % PW, PLAIN_GUIDE),
    ("two merge keys", "a: &a {b8_pass: other}\nb: &b {b8_pass: %s}\n<<: *a\n<<: *b\n" % PW,
     PLAIN_GUIDE),
    ("sources merged in block style", PLAIN_BROKER,
     "shared: &s\n  sources:\n    - %s\n    - %s\n<<: *s\n" % (A, B)),
    ("own sources over merged", PLAIN_BROKER,
     "shared: &s {sources: [%s]}\nsources: [%s]\n<<: *s\n" % (A, B)),
    ("quoted << is a key", "base: &b {b8_pass: %s}\n'<<': *b\n" % PW, PLAIN_GUIDE),
    ("merge of a scalar", "<<: 5\n" + PLAIN_BROKER, PLAIN_GUIDE),
    ("merge of a list with a scalar", PLAIN_BROKER, "<<: [{a: 1}, x]\n" + PLAIN_GUIDE),
    ("!!str password", "b8_pass: !!str %s\n" % PW, PLAIN_GUIDE),
    ("!!binary password", "b8_pass: !!binary %s\n" % "ZTJlLXNlY3JldC1wdw==", PLAIN_GUIDE),
    ("!!null password", "b8_pass: !!null x\n", PLAIN_GUIDE),
    ("tagged sequence and sources", PLAIN_BROKER,
     "sources: !!seq [!!str %s, !<tag:yaml.org,2002:str> %s]\n" % (A, B)),
    ("tagged key", "!!str b8_pass: %s\n" % PW, "!!str sources: [%s]\n" % A),
    ("tag directive", "%%TAG !y! tag:yaml.org,2002:\n---\nb8_pass: !y!str %s\n" % PW,
     PLAIN_GUIDE),
    ("standard tags on ignored keys", PLAIN_BROKER + "n: !!int 0x1F\nf: !!float 1.5\n"
     "t: !!timestamp 2001-12-14\ns: !!set {a, b}\no: !!omap [a: 1]\np: !!pairs [a: 1, a: 2]\n",
     PLAIN_GUIDE),
    ("an int source", PLAIN_BROKER, "sources: [%s, !!int 42]\n" % A),
    ("a binary source", PLAIN_BROKER, "sources: [!!binary aGk=]\n"),
    ("a date source", PLAIN_BROKER, "sources: [2001-12-14]\n"),
    ("omap sources", PLAIN_BROKER, "sources: !!omap [a: %s]\n" % A),
    ("non-standard tag", "b8_pass: !!python/tuple [a]\n", PLAIN_GUIDE),
    ("local tag on an ignored key", PLAIN_BROKER + "x: !secret y\n", PLAIN_GUIDE),
    ("!!int over text", "b8_pass: !!int abc\n", PLAIN_GUIDE),
    ("undefined alias", "b8_pass: *pw\n", PLAIN_GUIDE),
    ("two documents", PLAIN_BROKER, PLAIN_GUIDE + "---\n" + PLAIN_GUIDE),
    ("excluded source", PLAIN_BROKER, "sources: [%s/all.tar.gz, %s]\n" % (EXCLUDED, A)),
]

# Where the service is stricter than the loader on purpose: (name, broker.yml, epg.yml).
DEPARTURES = [
    # A key written twice is a mistake the loader hides by keeping the later.
    ("repeated key", PLAIN_BROKER + "b8_pass: other\n", PLAIN_GUIDE),
    # Plain y, n, 0o17 and 1e3 are text to this loader, but booleans and numbers to YAML 1.1
    # and 1.2: not taken as URLs.
    ("plain y as a source", PLAIN_BROKER, "sources: [%s, y]\n" % A),
    ("plain 1e3 as a source", PLAIN_BROKER, "sources: [1e3]\n"),
    # A set has no order to visit sources in.
    ("set of sources", PLAIN_BROKER, "sources: !!set {%s}\n" % A),
]


def service_reads(epg):
    """What load_conf makes of the files in place: (authenticates, sources), or None."""
    try:
        epg.load_conf()
    except epg.ConfigError:
        return None
    try:
        authenticates = epg.GBROKER.set("loader-check", "1", ex=10) is True
    except epg.StoreError:
        authenticates = False
    return authenticates, epg.SOURCES


@pytest.mark.parametrize("name, broker, guide", AGREED, ids=[row[0] for row in AGREED])
def test_reads_what_the_host_loader_reads(epg, store, name, broker, guide):
    host = host_reads(broker, guide)
    write_config(None, broker_text=broker, guide_text=guide)
    ours = service_reads(epg)
    if host is None:
        assert ours is None, "the host's loader refuses this file"
        return
    password, sources = host
    assert ours is not None, "the host's loader reads this file"
    if isinstance(password, bytes):
        password = password.decode()
    assert ours == (password == PW, sources)


@pytest.mark.parametrize("name, broker, guide", DEPARTURES, ids=[row[0] for row in DEPARTURES])
def test_refuses_what_the_host_loader_would_read_loosely(epg, store, name, broker, guide):
    assert host_reads(broker, guide) is not None
    write_config(None, broker_text=broker, guide_text=guide)
    assert service_reads(epg) is None
