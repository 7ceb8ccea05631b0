#!/usr/bin/env bash
# Memory taken per frame by the video export of the real service over loopback, against render-png on one
# thread: FRAMES frames (default 120) of bench/data/rotating_groups.json (150 rotating translucent groups)
# fitted into 1920x1080. Printed are the minor page faults per frame of the serving process itself during
# one POST /export-video (read from /proc/PID/stat before and after; ffmpeg's own are a child's and not
# counted), once an export of the same frames has warmed its render workers (the first export's are shown
# beside), and those of render-png -t 1 once warm: the faults of the whole run less those of a run of its
# first 24 frames, over the frames between (getrusage of the child). A frame drawn into the memory its
# worker kept costs next to none.
# Several binaries (e.g. a baseline and a candidate) each serve from a service of their own and are measured
# interleaved, so they meet the same machine load; the load average before the run is printed.
# Usage: bench/video_export_faults.sh [TARNIVOLK...]   (default: the release tree's, built when missing;
#        REPEAT (default 3), FRAMES (default 120) may be set; ffmpeg must be installed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/release_tarnivolk.sh"
binaries=("$@")
((${#binaries[@]} > 0)) || binaries=("$(release_tarnivolk)")
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnivolk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

PYTHONPATH="$root/tests/fixtures/pystub:$root/bench" python3 - "$work" "$root/bench/data/rotating_groups.json" \
  "${REPEAT:-3}" "${FRAMES:-120}" "${binaries[@]}" <<'PY'
import json, os, socket, statistics, subprocess, sys, time

import tarnivolk_service

work, animation, repeat, frames, binaries = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:]
warm = 24
if frames <= warm:
    sys.exit(f"FRAMES must be above {warm}")
exports = 0


def export(service):
    """One /export-video of the first `frames` frames at 1920x1080; returns the wall time."""
    global exports
    exports += 1
    body = json.dumps({"filename": f"bench{exports}.mp4", "width": 1920, "height": 1080,
                       "from_frame": 0, "to_frame": frames - 1}).encode()
    start = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", service.port))
    sock.sendall((f"POST /export-video?token={tarnivolk_service.TOKEN} HTTP/1.1\r\nHost: localhost\r\n"
                  f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
    answer = b""
    while more := sock.recv(65536):  # the stream ends with the export
        answer += more
    sock.close()
    seconds = time.monotonic() - start
    events = [json.loads(line[6:]) for line in answer.split(b"\n") if line.startswith(b"data: ")]
    if not events or events[-1]["type"] != "done":
        sys.exit(f"{service.binary}: the export failed: {events[-1] if events else answer[:300]!r}")
    if sum(e["type"] == "progress" for e in events) != frames:
        sys.exit(f"{service.binary}: the export reported the wrong number of frames")
    os.remove(os.path.join(service.project, events[-1]["path"]))
    return seconds


def render_png(binary, count):
    out = os.path.join(work, "out")
    subprocess.run(["rm", "-rf", out], check=True)
    env = dict(os.environ, TARNIVOLK_LOG="warn")
    command = [binary, "render-png", animation, out, "-t", "1", "--target-resolution", "1920x1080",
               "--frames", ",".join(str(f) for f in range(count))]
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit(f"{binary} render-png failed")
    return usage.ru_minflt


print(f"{os.cpu_count()} processors, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())} before the run")
services = [tarnivolk_service.Service(binary, work, i, animation) for i, binary in enumerate(binaries)]
try:
    first_faults = {}
    for service in services:  # every render worker has drawn frames of this size
        before = service.minor_faults()
        export(service)
        first_faults[service] = (service.minor_faults() - before) / frames
    export_faults, export_times, png_faults = ({s: [] for s in services} for _ in range(3))
    for _ in range(repeat):  # interleaved, so every binary meets the same load
        for service in services:
            before = service.minor_faults()
            export_times[service].append(export(service))
            export_faults[service].append((service.minor_faults() - before) / frames)
            full, first = render_png(service.binary, frames), render_png(service.binary, warm)
            png_faults[service].append((full - first) / (frames - warm))
    for service in services:
        print(f"{service.binary}")
        print(f"  /export-video of {frames} frames at 1920x1080: "
              f"{statistics.median(export_faults[service]):7.1f} minor faults/frame, "
              f"{statistics.median(export_times[service]):.1f} s with the encode "
              f"(the first export: {first_faults[service]:.1f} minor faults/frame)")
        print(f"  render-png -t 1, warm:              {statistics.median(png_faults[service]):7.1f} minor faults/frame")
finally:
    for service in services:
        service.stop()
PY
