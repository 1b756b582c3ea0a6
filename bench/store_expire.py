"""Measures renewing the expiry of 10,000 stored keys against a real Redis: one pipelined
expire_each of them all next to one EXPIRE per round trip (bench/store_bench.cpp).

Run through scripts/bench --expire, which builds everything and runs this inside a private
namespace. Prints Google Benchmark's rows and the ratio of the two.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from support import RedisServer  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bench-binary", required=True)
    parser.add_argument("--redis-port", type=int, default=6390)
    parser.add_argument("--redis-password", default="bench-secret")
    parser.add_argument("--repetitions", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="epg-bench-expire-") as workdir:
        with RedisServer(workdir, args.redis_password, args.redis_port):
            out = subprocess.run(
                [args.bench_binary, "--redis_port=%d" % args.redis_port,
                 "--redis_password=" + args.redis_password, "--benchmark_format=json",
                 "--benchmark_repetitions=%d" % args.repetitions,
                 "--benchmark_report_aggregates_only=true"],
                check=True, capture_output=True, text=True).stdout
    rows = {b["name"]: b for b in json.loads(out)["benchmarks"]}
    rows = {name.replace("/min_time:2.000/real_time", ""): row for name, row in rows.items()}
    print("renewing the expiry of 10,000 stored keys, %d repetitions (ms per renewal of all):"
          % args.repetitions)
    print("%-36s %9s %9s" % ("", "median", "stddev"))
    for name in ("BM_ExpirePipelined", "BM_ExpireOneAtATime"):
        median, stddev = rows[name + "_median"], rows[name + "_stddev"]
        print("%-36s %9.2f %9.2f" % (name, median["real_time"], stddev["real_time"]))
    print("one at a time / pipelined: %.1fx" % (rows["BM_ExpireOneAtATime_median"]["real_time"]
                                                / rows["BM_ExpirePipelined_median"]["real_time"]))


if __name__ == "__main__":
    main()
