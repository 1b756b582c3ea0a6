"""The metrics file as Prometheus reads it: parsed by prometheus_client's own text parser, and
collected by a real node_exporter's textfile collector."""

import os
import subprocess
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

from support import NodeExporter


def families(text):
    return {family.name: family for family in text_string_to_metric_families(text)}


def samples(family):
    """{(name, sorted label pairs): value} of a parsed family."""
    return {(s.name, tuple(sorted(s.labels.items()))): s.value for s in family.samples}


def scrape_error(scraped):
    """node_exporter's own verdict on the textfile directory: 1 when a file could not be read."""
    return samples(scraped["node_textfile_scrape_error"])[("node_textfile_scrape_error", ())]


HAND_WRITTEN = (
    '# HELP epg_source_up Whether the source\'s latest attempt succeeded.\n'
    '# TYPE epg_source_up gauge\n'
    'epg_source_up{source="http://u:***@a.example/g\\"x\\"\\\\y\\nz"} 1\n'
    'epg_source_up{source="http://b.example/g.xml"} 0\n'
    '# HELP epg_pass_duration_seconds How long the latest pass took.\n'
    '# TYPE epg_pass_duration_seconds gauge\n'
    'epg_pass_duration_seconds 41.5\n')


def test_node_exporter_serves_a_hand_written_file_and_skips_the_temporary(tmp_path):
    (tmp_path / "epg.prom").write_text(HAND_WRITTEN)
    # What a rewrite leaves while it writes: a dot-name not ending in .prom, never collected
    # (half a file would fail the whole collector).
    (tmp_path / ".epg.prom.Ab12Cd").write_text("epg_source_up{source=\n")
    with NodeExporter(str(tmp_path)) as exporter:
        scraped = families(exporter.scrape())
    assert samples(scraped["epg_source_up"]) == {
        ("epg_source_up", (("source", 'http://u:***@a.example/g"x"\\y\nz'),)): 1.0,
        ("epg_source_up", (("source", "http://b.example/g.xml"),)): 0.0,
    }
    assert scraped["epg_source_up"].type == "gauge"
    assert samples(scraped["epg_pass_duration_seconds"]) == {
        ("epg_pass_duration_seconds", ()): 41.5}
    assert scrape_error(scraped) == 0.0
    # Only what the textfile collector makes of the file: no other collector runs.
    assert not [name for name in scraped if name.startswith(("node_cpu", "go_", "process_"))]


# Labels a shown URL may hold: quotes, a backslash, a newline, non-ASCII text.
SOURCES = ['http://u:***@a.example/g"x"\\y.xml.gz', "http://b.example/line\nbreak",
           "http://c.example/café.xml"]


def writer():
    """The test program beside the module under test's build (build/dev/tests/unit)."""
    import epg
    program = Path(epg.__file__).resolve().parent.parent / "tests/unit/metrics_file_writer"
    if not program.exists():
        pytest.fail("%s is missing: build the tree first" % program)
    return program


def expected_samples():
    """What metrics_file_writer writes for SOURCES, by the rule its header gives."""
    want = {}
    for i, source in enumerate(SOURCES):
        n, up = i + 1, i % 2 == 0
        label = (("source", source),)

        def put(name, value, extra=()):
            want[(name, tuple(sorted(label + extra)))] = float(value)

        put("epg_source_up", 1 if up else 0)
        if up:
            put("epg_source_last_success_timestamp_seconds", 1767225600.5 + i)
            put("epg_source_shortest_horizon_seconds", -60 * n)
            put("epg_source_median_horizon_seconds", 60 * n)
        put("epg_source_bytes", 1000 * n)
        put("epg_source_programmes", 100 * n)
        for state, value in (("stored", 10 + i), ("empty", i), ("failed", 1), ("held", 2)):
            put("epg_source_channels", value, (("state", state),))
        put("epg_source_horizon_seconds", 3600 * n)
        put("epg_source_stale", 1 if i == 1 else 0)
        put("epg_source_shrunk", 1 if i == 2 else 0)
    want[("epg_pass_duration_seconds", ())] = 12.5
    want[("epg_pass_end_timestamp_seconds", ())] = 1767225700.25
    want[("epg_pass_channels_listed", ())] = 1000.0
    want[("epg_pass_channels_with_guide", ())] = 998.0
    return want


def epg_samples(parsed):
    found = {}
    for name, family in parsed.items():
        if name.startswith("epg_"):
            assert family.type == "gauge", name
            assert family.documentation, name
            found.update(samples(family))
    return found


def test_the_native_writer_is_read_by_the_parser_and_by_node_exporter(tmp_path):
    path = tmp_path / "epg.prom"
    result = subprocess.run([str(writer()), str(path)] + SOURCES, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(tmp_path)) == ["epg.prom"]
    assert os.stat(path).st_mode & 0o777 == 0o644

    parsed = families(path.read_text(encoding="utf-8"))
    assert epg_samples(parsed) == expected_samples()

    with NodeExporter(str(tmp_path)) as exporter:
        scraped = families(exporter.scrape())
    assert scrape_error(scraped) == 0.0
    assert epg_samples(scraped) == expected_samples()
