#!/usr/bin/env bash
# Installs the dependencies, builds the release tree in build/release and renders the animations of
# examples/ to PNG frames, MP4 videos and PDF documents in one output directory, printed at the end.
# Usage: scripts/run-demo.sh [OUTPUT_DIR]   (default build/demo; JOBS=n limits the build's parallelism)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build/demo}")

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARNIVOLK_BUILD_TESTS=OFF -DTARNIVOLK_BUILD_BENCH=OFF
cmake --build "$root/build/release" -j "${JOBS:-$(nproc)}" --target tarnivolk
tarnivolk="$root/build/release/libs/server/tarnivolk"

mkdir -p "$out"
# Image paths inside the animations are relative to the examples directory.
cd "$root/examples"
export TARNIVOLK_LOG=${TARNIVOLK_LOG:-warn}
for name in shapes code; do
  rm -rf "$out/$name-frames"
  "$tarnivolk" render-png "$name.json" "$out/$name-frames"
  "$tarnivolk" render-video "$name.json" "$out/$name.mp4"
  "$tarnivolk" render-pdf "$name.json" "$out/$name.pdf" --frames 0,15,30,45,59
done

echo
echo "demo output: $out"
ls -1 "$out"
