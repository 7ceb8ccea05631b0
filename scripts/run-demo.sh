#!/usr/bin/env bash
# Installs the dependencies, builds the release tree in build/release and renders the animations of
# examples/ to PNG frames, MP4 videos and PDF documents in one output directory, printed at the end.
# Usage: scripts/run-demo.sh [OUTPUT_DIR]   (default build/demo; JOBS=n limits the build's parallelism)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build/demo}")

bash "$root/scripts/install-deps.sh"
args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNIVOLK_BUILD_TESTS=OFF -DTARNIVOLK_BUILD_BENCH=OFF)
if command -v ccache >/dev/null; then
  # As scripts/test.sh does: paths hashed relative to the checkout, so another clone hits this one's cache.
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$root/build/release" "${args[@]}"
cmake --build "$root/build/release" -j "${JOBS:-$(nproc)}" --target tarnivolk
tarnivolk="$root/build/release/libs/server/tarnivolk"

mkdir -p "$out"
# Picture paths inside the animations are relative to the current directory (docs/animation-format.md).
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
