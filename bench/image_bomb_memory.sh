#!/usr/bin/env bash
# Peak memory of render-png on 8 threads over 8 frames of an image node whose PNG is a "bomb": a few hundred bytes
# that claim a 16384x16384 RGBA picture (1 GiB of pixels) and end after a few rows of data. Printed is the
# maximum resident set size of the whole run (GNU time's "Maximum resident set size") and its wall time,
# median of REPEAT runs (default 3), for each binary given.
# Usage: bench/image_bomb_memory.sh [TARNIVOLK...]   (default: the release tree's, built when missing;
# several binaries, e.g. a baseline and a candidate, are run interleaved under the same conditions)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/release_tarnivolk.sh"
binaries=("$@")
((${#binaries[@]} > 0)) || binaries=("$(release_tarnivolk)")
[[ -x /usr/bin/time ]] || { echo "needs GNU time (/usr/bin/time, Debian package time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnivolk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import json, struct, sys, zlib
work = sys.argv[1]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
side = 16384
rows = zlib.compress(b"\0" * (side * 4 + 1) * 4, 9)  # four rows of data, where 16384 are claimed
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0))
       + chunk(b"IDAT", rows) + chunk(b"IEND", b""))
open(f"{work}/bomb.png", "wb").write(png)
print(f"bomb.png: {len(png)} bytes claiming {side}x{side}", file=sys.stderr)
scene = {"name": "Bomb", "frames": 8, "width": 640, "height": 360, "fill_color": "#ffffff", "children": [1]}
node = {"id": 1, "kind": "image", "x": 0, "y": 0, "width": 640, "height": 360, "z_level": 0, "alpha": 1,
        "path": f"{work}/bomb.png", "keep_aspect": True}
json.dump({"scene": scene, "nodes": [node]}, open(f"{work}/anim.json", "w"))
PY

python3 - "$work" "${REPEAT:-3}" "${binaries[@]}" <<'PY'
import os, re, shutil, statistics, subprocess, sys, time
work, repeat, binaries = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
results = {b: [] for b in binaries}
for _ in range(repeat):
    for binary in binaries:
        out = os.path.join(work, "out")
        shutil.rmtree(out, ignore_errors=True)
        start = time.monotonic()
        run = subprocess.run(["/usr/bin/time", "-v", binary, "render-png", os.path.join(work, "anim.json"), out,
                              "-t", "8"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "TARNIVOLK_LOG": "warn"})
        wall = time.monotonic() - start
        if run.returncode != 0:
            sys.exit(f"{binary} failed:\n{run.stderr}")
        kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1))
        results[binary].append((kib, wall))
for binary, runs in results.items():
    rss = statistics.median(k for k, _ in runs) / 1024
    wall = statistics.median(w for _, w in runs)
    print(f"{binary}: peak RSS {rss:.0f} MiB, {wall:.2f} s  (8 frames, -t 8, median of {repeat})")
PY
