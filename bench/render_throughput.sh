#!/usr/bin/env bash
# Frame throughput of render-png on two 1920x1080 animations of 240 frames: a generated one (48 moving,
# fading shapes, a path that draws itself, a line of text) and the committed rotating translucent groups
# (bench/data/rotating_groups.json). Each is rendered on one thread and on every thread; printed are the
# frames per second (median of REPEAT runs, default 3), the speed-up and the minor page faults per frame
# once the workers are warm: the faults of the whole run less those of a run of its first 24 frames,
# over the 216 frames between (getrusage of the child), and the CPU time per frame (user + system, start-up
# included), which a busy machine inflates less than the frame rate.
# Usage: bench/render_throughput.sh [TARNIVOLK...]   (default: the release tree's, built when missing;
# several binaries, e.g. a baseline and a candidate, are run interleaved under the same conditions)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/release_tarnivolk.sh"
binaries=("$@")
((${#binaries[@]} > 0)) || binaries=("$(release_tarnivolk)")

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnivolk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# 48 moving, fading shapes, a path that draws itself and a line of text, over 240 frames.
python3 - "$work/anim.json" <<'PY'
import json, sys
def keys(*pairs):
    return {"values": [{"frame": f, "value": v, "tr": "S" if i == 0 else "L"} for i, (f, v) in enumerate(pairs)]}
nodes, roots = [], []
for i in range(48):
    kind = "rect" if i % 2 else "ellipse"
    x0, y0 = 40 + (i % 12) * 150, 60 + (i // 12) * 240
    nodes.append({"id": i + 1, "kind": kind, "x": keys((0, x0), (239, x0 + 120)), "y": keys((0, y0), (239, y0 + 60)),
                  "width": 110, "height": 110, "z_level": i % 3,
                  "fill_color": ["#e4572e", "#29335c", "#f3a712", "#669bbc"][i % 4], "stroke_color": "#000000",
                  "stroke_width": 3, "alpha": keys((0, 0.3), (120, 1), (239, 0.5))})
    roots.append(i + 1)
nodes.append({"id": 100, "kind": "path", "z_level": 5, "crop_start": 0, "crop_end": keys((0, 0), (239, 1)),
              "fill_color": None, "stroke_color": "#c1121f", "stroke_width": 10, "alpha": 1, "children": [101, 102, 103]})
nodes += [{"id": 101, "kind": "move", "x": 100, "y": 1000}, {"id": 102, "kind": "line", "x": 900, "y": 1000},
          {"id": 103, "kind": "cubic", "x": 1800, "y": 300, "c1_x": 400, "c1_y": 0, "c2_x": 0, "c2_y": 400}]
roots.append(100)
nodes.append({"id": 200, "kind": "text", "x": 60, "y": 960, "z_level": 6, "font": "sans-serif", "font_size": 48,
              "font_weight": 700, "italic": False, "fill_color": "#003049", "stroke_color": None, "stroke_width": 0,
              "alpha": 1, "children": [201]})
nodes.append({"id": 201, "kind": "t_span", "text": "tarnivolk render throughput", "font": "sans-serif",
              "font_size": 48, "font_weight": 700, "italic": False, "fill_color": {"expr": None},
              "stroke_color": None, "stroke_width": 0, "alpha": 1})
roots.append(200)
scene = {"name": "Bench", "frames": 240, "children": roots, "fill_color": "#f4f1ea", "cues": [0],
         "width": 1920, "height": 1080}
json.dump({"scene": scene, "nodes": nodes}, open(sys.argv[1], "w"))
PY

cp "$root/bench/data/rotating_groups.json" "$work/rotating_groups.json"

python3 - "$work" "${REPEAT:-3}" "${binaries[@]}" <<'PY'
import os, statistics, subprocess, sys, time
work, repeat, binaries = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
frames, warm = 240, 24
cores = os.cpu_count()

def run(binary, anim, extra):
    out = os.path.join(work, "out")
    subprocess.run(["rm", "-rf", out], check=True)
    env = dict(os.environ, TARNIVOLK_LOG="warn")
    start = time.monotonic()
    child = subprocess.Popen([binary, "render-png", anim, out] + extra, stdout=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - start
    if status != 0:
        sys.exit(f"{binary} failed on {anim}")
    return seconds, usage.ru_minflt, usage.ru_utime + usage.ru_stime

for name in ("anim.json", "rotating_groups.json"):
    anim = os.path.join(work, name)
    print(f"{name}: {frames} frames, 1920x1080, {cores} processors")
    settings = (("1 thread", ["--threads", "1"]), (f"{cores} threads", []))
    times = {(b, label): [] for b in binaries for label, _ in settings}
    warm_faults = {key: [] for key in times}
    cpu = {key: [] for key in times}
    for _ in range(repeat):  # interleaved, so every binary meets the same machine load
        for label, threads in settings:
            for binary in binaries:
                seconds, full, cpu_seconds = run(binary, anim, threads)
                _, first, _ = run(binary, anim, threads + ["--frames", ",".join(str(f) for f in range(warm))])
                times[binary, label].append(seconds)
                cpu[binary, label].append(cpu_seconds * 1000 / frames)
                warm_faults[binary, label].append((full - first) / (frames - warm))
    for binary in binaries:
        print(f"  {binary}")
        fps = {}
        for label, _ in settings:
            fps[label] = frames / statistics.median(times[binary, label])
            faults = statistics.median(warm_faults[binary, label])
            cpu_ms = statistics.median(cpu[binary, label])
            print(f"    {label:>11}: {fps[label]:6.1f} frames/s, {faults:7.1f} minor faults/frame when warm, "
                  f"{cpu_ms:6.1f} ms CPU/frame")
        one, every = fps[settings[0][0]], fps[settings[1][0]]
        print(f"    speed-up: {every / one:.2f}x ({every / one / cores:.2f} x {cores} processors)")
PY
