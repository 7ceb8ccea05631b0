#!/usr/bin/env bash
# Three 1920x1080 talks made like real ones (bench/make_talks.py: a text-heavy deck, a code walkthrough with
# moving highlights, a diagram with paths, photos and a layered SVG):
#   render-png  each talk rendered on one thread: milliseconds per frame, wall time of the whole run over its
#               frames (start-up included), median of REPEAT runs (default 5); the same net of start-up (the
#               median run of its first frame alone taken off, over the other frames); and the CPU time per
#               frame;
#   /frame      the deck's frames fetched one at a time at scale 1 (1920x1080) from a service of each binary
#               over one keep-alive connection: p50 and p90 of the request's time, after one pass that warms
#               the service up, over PASSES passes (default 3) of every third frame.
# Several binaries (the baseline first, then candidates) are measured interleaved, so they meet the same
# machine load; the ratios are to the first. PIN (a CPU list, e.g. 0-7) runs every binary under taskset.
# Usage: bench/talks.sh [TARNIVOLK...]   (default: the release tree's, built when missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/release_tarnivolk.sh"
binaries=("$@")
((${#binaries[@]} > 0)) || binaries=("$(release_tarnivolk)")

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnivolk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/make_talks.py" "$work/talks"
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"

PYTHONPATH="$root/tests/fixtures/pystub:$root/bench" python3 - "$work" "${REPEAT:-5}" "${PASSES:-3}" \
  "${PIN:-}" "${binaries[@]}" <<'PY'
import http.client, json, os, statistics, subprocess, sys, time

import tarnivolk_service

work, repeat, passes, pin, binaries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5:]
talks = os.path.join(work, "talks")
prefix = ["taskset", "-c", pin] if pin else []


def frame_count(path):
    with open(path) as f:
        animation = json.load(f)
    scenes = animation if isinstance(animation, list) else [animation]
    return sum(s["scene"]["frames"] for s in scenes)


def render(binary, talk, frames=()):
    """Wall and CPU seconds of one render-png run on one thread."""
    out = os.path.join(work, "out")
    subprocess.run(["rm", "-rf", out], check=True)
    os.makedirs(out)
    start = time.perf_counter()
    chosen = ["--frames", ",".join(map(str, frames))] if frames else []
    child = subprocess.Popen(prefix + [binary, "render-png", os.path.join(talks, f"{talk}.json"), out, "--threads", "1"] + chosen,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, TARNIVOLK_LOG="warn"))
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{binary}: render-png {talk} failed")
    return wall, usage.ru_utime + usage.ru_stime


def label(i):
    return "baseline " if i == 0 else f"candidate{i if len(binaries) > 2 else ''}"


print(f"render-png, one thread, ms per frame (median of {repeat}; net = without start-up; cpu = user + system):")
for talk in ("deck", "code", "diagram"):
    frames = frame_count(os.path.join(talks, f"{talk}.json"))
    walls, cpus, starts = [[[] for _ in binaries] for _ in range(3)]
    for _ in range(repeat):
        for i, binary in enumerate(binaries):
            wall, cpu = render(binary, talk)
            walls[i].append(wall)
            cpus[i].append(cpu)
            starts[i].append(render(binary, talk, [0])[0])
    base = statistics.median(walls[0])
    net_base = base - statistics.median(starts[0])
    for i, binary in enumerate(binaries):
        wall = statistics.median(walls[i])
        net = wall - statistics.median(starts[i])
        print(f"  {talk:8} {label(i)} {1000 * wall / frames:7.2f} ms {wall / base:5.2f}x"
              f"  net {1000 * net / (frames - 1):7.2f} ms {net / net_base:5.2f}x"
              f"  cpu {1000 * statistics.median(cpus[i]) / frames:7.2f} ms  ({frames} frames, {binary})")


class Frames:
    """One keep-alive connection to a service of `binary` serving the deck."""

    def __init__(self, binary, index):
        if pin:
            binary = self.pinned(binary, index)
        self.service = tarnivolk_service.Service(binary, work, index, os.path.join(talks, "deck.json"))
        self.connection = http.client.HTTPConnection("127.0.0.1", self.service.port)

    @staticmethod
    def pinned(binary, index):
        wrapper = os.path.join(work, f"pinned{index}")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec taskset -c {pin} {binary} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        return wrapper

    def fetch(self, n):
        start = time.perf_counter()
        self.connection.request("GET", f"/frame/{n}?scale=1&token={tarnivolk_service.TOKEN}")
        response = self.connection.getresponse()
        body = response.read()
        took = time.perf_counter() - start
        if response.status != 200 or not body.startswith(b"\x89PNG"):
            sys.exit(f"/frame/{n}: status {response.status}")
        return took


deck_frames = list(range(0, frame_count(os.path.join(talks, "deck.json")), 3))
services = [Frames(binary, i) for i, binary in enumerate(binaries)]
times = [[] for _ in binaries]
for round in range(passes + 1):
    for i, service in enumerate(services):
        taken = [service.fetch(n) for n in deck_frames]
        if round > 0:
            times[i] += taken
for service in services:
    service.service.stop()
print(f"/frame of the deck at 1920x1080, one client, {len(times[0])} requests each (ms):")
base = statistics.median(times[0])
for i, binary in enumerate(binaries):
    p50 = statistics.median(times[i])
    p90 = statistics.quantiles(times[i], n=10)[-1]
    print(f"  {label(i)} p50 {1000 * p50:6.2f}  p90 {1000 * p90:6.2f}  {p50 / base:5.2f}x  ({binary})")
PY
