#!/usr/bin/env bash
# Installs dependencies, builds the sanitizer test tree in build/test and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
jobs=$(nproc)
build=$root/build/test

# -g1 keeps the line tables the sanitizer reports print, and leaves out the types and locals that made the
# tree several gigabytes and the links slow.
flags="-O1 -g1"
args=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNIVOLK_SANITIZE=ON -DTARNIVOLK_BUILD_BENCH=OFF)
if command -v ccache >/dev/null; then
  # Paths are hashed relative to the checkout and the debug info names the build folder ".", so a clone in
  # another folder hits what this one cached. The precompiled headers need the sloppiness.
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  flags+=" -fdebug-prefix-map=$build=."
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
args+=(-DCMAKE_CXX_FLAGS_DEBUG="$flags" -DCMAKE_C_FLAGS_DEBUG="$flags")

# Configure only when the tree is new or these settings changed; otherwise the build re-runs CMake by
# itself when a CMakeLists.txt or a globbed folder changed, and rebuilds nothing when nothing did.
stamp=$build/tarnivolk-configure-args
if [[ ! -f $build/build.ninja || "$(cat "$stamp" 2>/dev/null)" != "${args[*]}" ]]; then
  cmake -S "$root" -B "$build" "${args[@]}"
  printf '%s' "${args[*]}" >"$stamp"
fi
cmake --build "$build" -j "$jobs"
cd "$build"
ctest -j "$jobs" --output-on-failure --timeout 600
