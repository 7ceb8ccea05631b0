#!/usr/bin/env bash
# The filter-heavy SVG wallpaper (bench/data/wallpaper.svg, 3840x2160, blurs and gradients) as the full-frame
# background of a 1920x1080 animation of 20 frames whose title slides in over it, rendered by render-png on
# one thread: its first frame alone and all 20 frames, beside rsvg-convert (the same librsvg) drawing the
# file at 1920x1080 once and 20 times one after another. Printed are the wall times (median of REPEAT runs,
# default 3), each against rsvg-convert's, the CPU time (user + system), the minor page faults and the peak
# RSS of each run (getrusage of the child).
# Usage: bench/svg_wallpaper.sh [TARNIVOLK...]   (default: the release tree's, built when missing; several
# binaries, e.g. a baseline and a candidate, are run interleaved under the same conditions)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/release_tarnivolk.sh"
binaries=("$@")
((${#binaries[@]} > 0)) || binaries=("$(release_tarnivolk)")
command -v rsvg-convert >/dev/null || { echo "rsvg-convert is missing (Debian package librsvg2-bin)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnivolk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$root/bench/data/wallpaper.svg" "$work/wallpaper.svg"

python3 - "$work" "${REPEAT:-3}" "${binaries[@]}" <<'PY'
import json, os, statistics, subprocess, sys, time
work, repeat, binaries = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
FRAMES = 20
svg = os.path.join(work, "wallpaper.svg")

def keys(*pairs):
    return {"values": [{"frame": f, "value": v, "tr": "S" if i == 0 else "L"} for i, (f, v) in enumerate(pairs)]}

nodes = [
    {"id": 1, "kind": "image", "x": 0, "y": 0, "width": 1920, "height": 1080, "z_level": 0, "alpha": 1,
     "path": svg, "keep_aspect": True},
    {"id": 2, "kind": "rect", "x": keys((0, -900), (FRAMES - 1, 160)), "y": 420, "width": 900, "height": 160,
     "z_level": 1, "fill_color": "#ffffffc0", "stroke_color": None, "stroke_width": 0, "alpha": 1},
]
scene = {"name": "Wallpaper", "frames": FRAMES, "children": [1, 2], "fill_color": "#000000", "cues": [0],
         "width": 1920, "height": 1080}
anim = os.path.join(work, "anim.json")
json.dump({"scene": scene, "nodes": nodes}, open(anim, "w"))

def timed(argv):
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, env=dict(os.environ, TARNIVOLK_LOG="warn"))
    _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit(f"{argv[0]} failed")
    return time.monotonic() - start, usage.ru_utime + usage.ru_stime, usage.ru_minflt, usage.ru_maxrss / 1024

def tarnivolk(binary, frames):
    out = os.path.join(work, "out")
    subprocess.run(["rm", "-rf", out], check=True)
    extra = ["--frames", "0"] if frames == 1 else []
    return timed([binary, "render-png", anim, out, "--threads", "1"] + extra)

def rsvg(frames):
    total = [0.0, 0.0, 0, 0.0]
    for i in range(frames):
        figures = timed(["rsvg-convert", "-w", "1920", "-h", "1080", svg, "-o", os.path.join(work, f"r{i}.png")])
        total = [a + b for a, b in zip(total[:3], figures[:3])] + [max(total[3], figures[3])]
    return tuple(total)

runs = [("rsvg-convert", n) for n in (1, FRAMES)] + [(b, n) for b in binaries for n in (1, FRAMES)]
results = {run: [] for run in runs}
for _ in range(repeat):  # interleaved, so every program meets the same machine load
    for program, frames in runs:
        results[program, frames].append(rsvg(frames) if program == "rsvg-convert" else tarnivolk(program, frames))

def median(run, i):
    return statistics.median(r[i] for r in results[run])

print(f"wallpaper 3840x2160 drawn into 1920x1080, one thread, median of {repeat}; "
      f"load average {os.getloadavg()[0]:.1f}")
for frames in (1, FRAMES):
    reference = median(("rsvg-convert", frames), 0)
    print(f"  {frames} frame{'s' if frames > 1 else ''}:")
    for program in ["rsvg-convert"] + binaries:
        run = (program, frames)
        print(f"    {program}: {median(run, 0):7.2f} s ({median(run, 0) / reference:5.2f}x rsvg-convert), "
              f"{median(run, 1):7.2f} s CPU, {median(run, 2):9.0f} minor faults, {median(run, 3):6.0f} MB peak RSS")
PY
