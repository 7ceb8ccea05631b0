#!/usr/bin/env bash
# Frame throughput of render-png: a generated 1920x1080 animation of 240 frames, rendered once on one
# thread and once on every thread, from the release tree (built when missing).
# Usage: bench/render_throughput.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tarnivolk="$root/build/release/libs/server/tarnivolk"
if [[ ! -x "$tarnivolk" ]]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARNIVOLK_BUILD_TESTS=OFF -DTARNIVOLK_BUILD_BENCH=OFF
  cmake --build "$root/build/release" -j "${JOBS:-$(nproc)}" --target tarnivolk
fi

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

run() {
  local label=$1
  shift
  rm -rf "$work/out"
  local start end
  start=$(date +%s.%N)
  TARNIVOLK_LOG=warn "$tarnivolk" render-png "$work/anim.json" "$work/out" "$@" >/dev/null
  end=$(date +%s.%N)
  python3 -c "import sys; s = float(sys.argv[2]) - float(sys.argv[1]); print(f'{sys.argv[3]:>12}: 240 frames in {s:.2f} s, {240 / s:.1f} frames/s')" \
    "$start" "$end" "$label"
}
run "1 thread" --threads 1
run "$(nproc) threads"
