#!/usr/bin/env bash
# /frame of the real service over loopback on a 1920x1080 scene showing four photos (3000x2000 JPEGs made
# by ImageMagick), loaded through a scene run as the browser would: each request is a job of its own, so
# this is what decoding a picture once per file version instead of once per job is worth. Printed: the
# median and the 90th percentile of REQUESTS (default 40) sequential requests on one keep-alive connection,
# for each binary, interleaved request by request so both meet the same machine load.
# Usage: bench/service_frame_photos.sh [TARNIVOLK...]   (default: the release tree's, built when missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/release_tarnivolk.sh"
binaries=("$@")
((${#binaries[@]} > 0)) || binaries=("$(release_tarnivolk)")

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnivolk-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

for i in 0 1 2 3; do
  convert -size 3000x2000 "gradient:#$((i * 2))0a0f0-#f0$((i * 2))050" -swirl $((90 * i + 30)) -quality 90 "$work/photo$i.jpg"
done
touch -d '1 hour ago' "$work"/photo*.jpg  # as photos are: not written a moment ago

PYTHONPATH="$root/tests/fixtures/pystub:$root/bench" python3 - "$work" "${REQUESTS:-40}" "${binaries[@]}" <<'PY'
import http.client, json, os, statistics, sys, time
import tarnivolk_service

work, requests, binaries = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
nodes = [{"id": i + 1, "kind": "image", "x": 40 + (i % 2) * 940, "y": 40 + (i // 2) * 520, "width": 900, "height": 480,
          "z_level": 0, "alpha": 1, "path": f"{work}/photo{i}.jpg", "keep_aspect": True} for i in range(4)]
scene = {"name": "Photos", "frames": 30, "width": 1920, "height": 1080, "fill_color": "#ffffff",
         "children": [n["id"] for n in nodes]}
animation = os.path.join(work, "photos.json")
json.dump({"scene": scene, "nodes": nodes}, open(animation, "w"))

services = [tarnivolk_service.Service(binary, work, i, animation) for i, binary in enumerate(binaries)]
clients = [http.client.HTTPConnection("127.0.0.1", s.port) for s in services]
times = [[] for _ in binaries]
for n in range(requests + 2):
    for i, client in enumerate(clients):
        start = time.monotonic()
        client.request("GET", f"/frame/{n % 30}?scale=1&token={tarnivolk_service.TOKEN}", headers={"Host": "localhost"})
        answer = client.getresponse()
        body = answer.read()
        if answer.status != 200:
            sys.exit(f"{binaries[i]}: {answer.status} {body[:200]!r}")
        if n >= 2:  # the first requests warm the workers
            times[i].append((time.monotonic() - start) * 1000)
for service in services:
    service.stop()
for binary, ms in zip(binaries, times):
    ms.sort()
    print(f"{binary}: /frame p50 {statistics.median(ms):.1f} ms, p90 {ms[len(ms) * 9 // 10]:.1f} ms "
          f"({requests} requests, 4 photos of 3000x2000)")
PY
