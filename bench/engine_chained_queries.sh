#!/usr/bin/env bash
# Runs every case of engine_chained_queries_bench on two builds side by side, case by case, each case under
# a time limit (TIMEOUT seconds, default 60: an evaluation that re-evaluates every query never finishes
# some of them), and prints the time per frame of each, or the error the build ended with.
# Usage: bench/engine_chained_queries.sh CANDIDATE_BENCH BASELINE_BENCH
# A baseline from an older commit, e.g. 7bf77cd, whose tree lacks this benchmark:
#   git worktree add /tmp/base 7bf77cd && cp bench/engine_chained_queries_bench.cpp /tmp/base/bench/
#   cmake -S /tmp/base -B /tmp/base/build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build /tmp/base/build/release --target engine_chained_queries_bench
set -euo pipefail
(($# == 2)) || { echo "usage: $0 CANDIDATE_BENCH BASELINE_BENCH" >&2; exit 2; }

python3 - "${TIMEOUT:-60}" "$1" "$2" <<'PY'
import json, os, subprocess, sys
timeout, binaries = float(sys.argv[1]), sys.argv[2:]

cases = subprocess.run([binaries[0], "--benchmark_list_tests"], capture_output=True, text=True,
                       check=True).stdout.split()

def run(binary, case):
    try:
        done = subprocess.run([binary, f"--benchmark_filter=^{case}$", "--benchmark_format=json"],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return f"did not finish in {timeout:g} s"
    if done.returncode != 0:
        return f"exit {done.returncode}: {done.stderr.strip()[-200:]}"
    result = json.loads(done.stdout)["benchmarks"][0]
    if result.get("error_occurred"):
        return "error: " + result["error_message"]
    return f"{result['real_time']:.3f} {result['time_unit']}"

print(f"load average at start: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
print(f"{'case':32} {'candidate':>16}   baseline")
for case in cases:
    figures = [run(binary, case) for binary in binaries]
    print(f"{case:32} {figures[0]:>16}   {figures[1]}", flush=True)
print(f"load average at end: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
PY
