#!/usr/bin/env bash
# Memory of long jobs, which the caches must keep to what a frame draws however many frames a job has:
#   zoom      peak RSS of render-png -t 2 on a 30-line code listing whose font size grows from 12 to 36 px
#             (640x360), over 240 and over 2,400 frames (GNU time's "Maximum resident set size");
#   pictures  peak RSS of render-png -t 2 on 300 one-frame scenes, each showing a 1500x1500 PNG of its own,
#             and of the service (VmHWM) answering the same 300 frames as one /frames batch;
#   idle      the service's RSS before a 1,000-frame /frames batch of the zooming listing and 3 s after it.
# Usage: bench/cache_memory.sh [TARNIVOLK...]   (default: the release tree's, built when missing; several
# binaries, e.g. a baseline and a candidate, are run one after another under the same conditions)
# PARTS (default "zoom pictures idle") picks the parts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/release_tarnivolk.sh"
binaries=("$@")
((${#binaries[@]} > 0)) || binaries=("$(release_tarnivolk)")
[[ -x /usr/bin/time ]] || { echo "needs GNU time (/usr/bin/time, Debian package time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnivolk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

PYTHONPATH="$root/tests/fixtures/pystub:$root/bench" python3 - "$work" "${PARTS:-zoom pictures idle}" \
  "${binaries[@]}" <<'PY'
import http.client, json, os, re, shutil, struct, subprocess, sys, time, zlib
import tarnivolk_service

work, parts, binaries = sys.argv[1], sys.argv[2].split(), sys.argv[3:]
env = {**os.environ, "TARNIVOLK_LOG": "warn"}

LISTING = [
    "def fibonacci(count):", '    """The first count numbers."""', "    a, b = 0, 1", "    out = []",
    "    for _ in range(count):", "        out.append(a)", "        a, b = b, a + b", "    return out", "",
    "class Matrix:", "    def __init__(self, rows):", "        self.rows = [list(r) for r in rows]",
    "    def __mul__(self, other):", "        cols = list(zip(*other.rows))",
    "        return Matrix([[sum(x * y for x, y in zip(r, c)) for c in cols] for r in self.rows])",
    "    def __repr__(self):", "        return f\"Matrix({self.rows!r})\"", "",
    "def main(argv):", "    numbers = fibonacci(int(argv[1]))", "    print(', '.join(map(str, numbers)))",
    "    m = Matrix([[1, 1], [1, 0]])", "    for _ in range(10):", "        m = m * m",
    "    print(m)", "    return 0", "", "if __name__ == '__main__':", "    import sys",
    "    raise SystemExit(main(sys.argv))",
]


def zoom(frames):
    size = {"values": [{"frame": 0, "value": 12, "tr": "L"}, {"frame": frames - 1, "value": 36, "tr": "L"}]}
    # Each line a span that inherits its colour from the highlighter (an absent fill would draw nothing).
    spans = [{"id": 100 + i, "kind": "t_span", "text": line, "font": {"expr": "monospace"}, "font_size": size,
              "font_weight": {"expr": 400}, "italic": False, "fill_color": {"expr": None}, "stroke_color": None,
              "stroke_width": 0, "alpha": 1} for i, line in enumerate(LISTING)]
    text = {"id": 1, "kind": "text", "x": 10, "y": 10, "z_level": 0, "font": "monospace", "font_size": size,
            "font_weight": 400, "italic": False, "fill_color": {"expr": "black"}, "stroke_color": None, "stroke_width": 0,
            "alpha": 1, "sh_language": "python", "sh_theme": "InspiredGitHub", "children": [s["id"] for s in spans]}
    path = os.path.join(work, f"zoom{frames}.json")
    json.dump({"scene": {"name": "Zoom", "frames": frames, "width": 640, "height": 360, "fill_color": "#ffffff",
                         "children": [1]}, "nodes": [text] + spans}, open(path, "w"))
    return path


def pictures(count=300, side=1500):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    scenes = []
    for i in range(count):
        row = bytes((x * 7 + i * 13) & 0xFF for x in range(side * 3))
        raw = b"".join(b"\0" + row[(y + i) % 97 * 3:] + row[:(y + i) % 97 * 3] for y in range(side))
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
               + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))
        name = os.path.join(work, f"picture{i}.png")
        open(name, "wb").write(png)
        os.utime(name, (time.time() - 3600, time.time() - 3600))  # settled, as photos are
        scenes.append({"scene": {"name": f"P{i}", "frames": 1, "width": 640, "height": 360, "fill_color": "#ffffff",
                                 "children": [1]},
                       "nodes": [{"id": 1, "kind": "image", "x": 0, "y": 0, "width": 640, "height": 360, "z_level": 0,
                                  "alpha": 1, "path": name, "keep_aspect": True}]})
    path = os.path.join(work, "pictures.json")
    json.dump(scenes, open(path, "w"))
    return path


def render_peak(binary, animation):
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    run = subprocess.run(["/usr/bin/time", "-v", binary, "render-png", animation, out, "-t", "2"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    if run.returncode != 0:
        sys.exit(f"{binary} failed:\n{run.stderr[-2000:]}")
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1)) / 1024


def status_mib(service, field):
    with open(f"/proc/{service.child.pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024


def batch(service, last):
    """Fetches /frames 0..last and throws the body away as it comes."""
    client = http.client.HTTPConnection("127.0.0.1", service.port, timeout=600)
    client.request("GET", f"/frames?from=0&to={last}&token={tarnivolk_service.TOKEN}", headers={"Host": "localhost"})
    answer = client.getresponse()
    if answer.status != 200:
        sys.exit(f"/frames: {answer.status} {answer.read(200)!r}")
    while answer.read(1 << 20):
        pass
    client.close()


index = 0
def service_for(binary, animation):
    global index
    index += 1
    return tarnivolk_service.Service(binary, work, index, animation)


if "zoom" in parts:
    short, long = zoom(240), zoom(2400)
    for binary in binaries:
        a, b = render_peak(binary, short), render_peak(binary, long)
        print(f"zoom      240 frames {a:7.0f} MiB, 2400 frames {b:7.0f} MiB "
              f"(bound {1.25 * a + 64:.0f})  {binary}", flush=True)
if "pictures" in parts:
    animation = pictures()
    for binary in binaries:
        peak = render_peak(binary, animation)
        service = service_for(binary, animation)
        batch(service, 299)
        served = status_mib(service, "VmHWM")
        service.stop()
        print(f"pictures  render-png {peak:7.0f} MiB, service /frames {served:7.0f} MiB peak  {binary}", flush=True)
if "idle" in parts:
    animation = zoom(1000)
    for binary in binaries:
        service = service_for(binary, animation)
        before = status_mib(service, "VmRSS")
        batch(service, 999)
        time.sleep(3)
        after = status_mib(service, "VmRSS")
        service.stop()
        print(f"idle      before {before:7.0f} MiB, 3 s after a 1000-frame batch {after:7.0f} MiB "
              f"(+{after - before:.0f})  {binary}", flush=True)
PY
