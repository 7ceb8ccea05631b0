#!/usr/bin/env bash
# Installs dependencies, builds the sanitizer test tree in build/test and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
jobs=$(nproc)
cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNIVOLK_SANITIZE=ON \
  -DTARNIVOLK_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
cmake --build "$root/build/test" -j "$jobs"
cd "$root/build/test"
ctest -j "$jobs" --output-on-failure --timeout 600
