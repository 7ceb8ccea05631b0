#!/usr/bin/env bash
# The whole render-video of the rotating-groups animation (1920x1080, 240 frames: rendering the PNG
# frames, then ffmpeg) against ffmpeg alone encoding the same PNG frames with the same options. Prints
# the median of REPEAT runs (default 3) of each, interleaved, and their ratio.
# Usage: bench/render_video_vs_ffmpeg.sh [TARNIVOLK]   (default: the release tree's, built when missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/release_tarnivolk.sh"
tarnivolk=${1:-$(release_tarnivolk)}
anim="$root/bench/data/rotating_groups.json"
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnivolk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The frames ffmpeg is given alone are the ones render-video encodes.
TARNIVOLK_LOG=warn "$tarnivolk" render-png "$anim" "$work/frames" >/dev/null

python3 - "$tarnivolk" "$anim" "$work" "${REPEAT:-3}" <<'PY'
import os, statistics, subprocess, sys, time
tarnivolk, anim, work, repeat = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
env = dict(os.environ, TARNIVOLK_LOG="warn")
# The options render-video passes for h264 at 30 frames/s and CRF 23.
video = [tarnivolk, "render-video", anim, os.path.join(work, "video.mp4"), "--fps", "30", "--crf", "23",
         "--codec", "h264"]
alone = ["ffmpeg", "-y", "-framerate", "30", "-i", os.path.join(work, "frames", "frame%d.png"), "-c:v",
         "libx264", "-pix_fmt", "yuv420p", "-crf", "23", os.path.join(work, "alone.mp4")]

def timed(argv):
    start = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    return time.monotonic() - start

runs = {"render-video": [], "ffmpeg alone": []}
for _ in range(repeat):
    runs["render-video"].append(timed(video))
    runs["ffmpeg alone"].append(timed(alone))
medians = {name: statistics.median(times) for name, times in runs.items()}
for name, seconds in medians.items():
    print(f"{name:>13}: {seconds:6.2f} s (runs: {', '.join(f'{t:.2f}' for t in runs[name])})")
print(f"        ratio: {medians['render-video'] / medians['ffmpeg alone']:.2f}x")
PY
