#!/usr/bin/env bash
# Peak memory of render-png on 30 nested clipped groups at 3840x2160: each group a panel 40 px inside its
# parent, clipped to its own box, holding a few translucent shapes. Two forms: clips on whole pixels, and
# clips a fraction of a pixel off the grid (whose groups draw the ring of pixels they cover in part through
# offscreens), and the second with a word beyond ASCII in the deepest group (text that may draw colour
# glyphs from a picture, whose groups' offscreens start at the picture's top left corner). Each is rendered
# (6 frames) on one thread and on four; printed is the peak resident memory of the process (getrusage of
# the child).
# Usage: bench/nested_clips_memory.sh [TARNIVOLK...]   (default: the release tree's, built when missing;
# several binaries, e.g. a baseline and a candidate, are run one after another under the same conditions)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/release_tarnivolk.sh"
binaries=("$@")
((${#binaries[@]} > 0)) || binaries=("$(release_tarnivolk)")

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnivolk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import json, sys
W, H, DEPTH, STEP = 3840, 2160, 30, 40
def anim(offset):
    nodes, next_id = [], [1]
    def new_id():
        next_id[0] += 1
        return next_id[0]
    def level(depth, w, h):
        gid = new_id()
        kids = []
        for i in range(3):
            kids.append({"id": new_id(), "kind": "ellipse" if i % 2 else "rect", "x": 20 + 300 * i, "y": 30 + 90 * i,
                         "width": w / 3, "height": h / 4, "z_level": 0,
                         "fill_color": ["rgba(200,40,40,0.5)", "#29335c", "rgba(20,160,90,0.5)"][i],
                         "stroke_color": "#000000", "stroke_width": 3, "alpha": 1})
        if depth < DEPTH:
            kids.append(level(depth + 1, w - 2 * STEP, h - 2 * STEP))
        nodes.append({"id": gid, "kind": "group", "x": STEP + offset, "y": STEP + offset, "width": w, "height": h,
                      "alpha": 1, "rotation": 0, "pivot_x": 0, "pivot_y": 0, "scale_x": 1, "scale_y": 1, "z_level": 0,
                      "clip_x": 0, "clip_y": 0, "clip_w": 0.999, "clip_h": 0.999, "layout": {"kind": "center"},
                      "children": [k if isinstance(k, int) else k["id"] for k in kids]})
        nodes.extend(k for k in kids if not isinstance(k, int))
        return gid
    root = level(1, W - 2 * STEP, H - 2 * STEP)
    return {"scene": {"name": "Clips", "frames": 6, "width": W, "height": H, "fill_color": "#f4f1ea",
                      "children": [root]}, "nodes": nodes}
# clip_w 0.999 of a whole number of pixels is off the grid; a width of 1000/0.999 would be on it, so the
# whole-pixel form rounds each clip out to the grid by its size instead.
for name, offset in (("fractional", 0.25), ("whole_pixels", 0)):
    a = anim(offset)
    if offset == 0:
        for n in a["nodes"]:
            if n["kind"] == "group":
                n["clip_w"] = n["clip_h"] = 1 - 1 / 64  # whole pixels on widths that are multiples of 64
                n["width"] = round(n["width"] / 64) * 64
                n["height"] = round(n["height"] / 64) * 64
    json.dump(a, open(f"{sys.argv[1]}/{name}.json", "w"))
a = anim(0.25)
deepest = max((n for n in a["nodes"] if n["kind"] == "group"), key=lambda n: n["id"])
style = {"font": "sans-serif", "font_size": 24, "font_weight": 400, "italic": False, "stroke_color": None,
         "stroke_width": 0, "alpha": 1}
a["nodes"].append({"id": 100000, "kind": "text", "x": 30, "y": 30, "z_level": 0, "fill_color": "#000000",
                   "children": [100001], **style})
a["nodes"].append({"id": 100001, "kind": "t_span", "text": "caf\u00e9", "fill_color": {"expr": None}, **style})
deepest["children"].append(100000)
json.dump(a, open(f"{sys.argv[1]}/over_glyphs.json", "w"))
PY

peak_rss() {  # binary, animation, threads: prints the child's peak resident memory in MB
  python3 - "$@" <<'PY'
import resource, subprocess, sys, tempfile
binary, animation, threads = sys.argv[1:]
with tempfile.TemporaryDirectory() as out:
    subprocess.run([binary, "render-png", "--threads", threads, animation, out], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(f"{resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024:.0f}")
PY
}

printf '%-14s %-8s %10s  %s\n' clips threads "peak MB" binary
for form in whole_pixels fractional over_glyphs; do
  for threads in 1 4; do
    for binary in "${binaries[@]}"; do
      printf '%-14s %-8s %10s  %s\n' "$form" "$threads" "$(peak_rss "$binary" "$work/$form.json" "$threads")" "$binary"
    done
  done
done
