#!/usr/bin/env bash
# Builds the test programs with clang's ThreadSanitizer in build/tsan and runs their tests under it, each
# test in its own process as ctest runs them, the tarnivolk processes they start instrumented as well.
#   scripts/tsan.sh [LIB...]          (default: renderer_core renderer_skia frames server player)
# A ctest pattern in TESTS narrows the run (TESTS='^Session\.'). Every process writes its reports to
# build/tsan/reports/<lib>.<pid>; races in third-party libraries are suppressed by scripts/tsan.supp, each
# entry with its reason. For developers only: CI does not run it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
libs=("$@")
[[ ${#libs[@]} -gt 0 ]] || libs=(renderer_core renderer_skia frames server player)
build="$root/build/tsan"
jobs=${JOBS:-3}

flags="-O1 -g1 -fsanitize=thread -fno-omit-frame-pointer"
args=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNIVOLK_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_DEBUG=$flags"
  "-DCMAKE_C_FLAGS_DEBUG=$flags" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread)
if command -v ccache >/dev/null; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
[[ -f $build/build.ninja ]] || CC=clang CXX=clang++ cmake -S "$root" -B "$build" "${args[@]}"
# The server's and the player's tests run the tarnivolk command and the pending writer as children.
targets=(tarnivolk pending_writer)
for lib in "${libs[@]}"; do targets+=("${lib}_tests"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

status=0
for lib in "${libs[@]}"; do
  mkdir -p "$build/reports"
  rm -f "$build/reports/$lib".*
  echo "== $lib"
  # Races are reported and the run goes on, so one run lists them all; each report names both stacks.
  (cd "$build" && TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 log_path=$build/reports/$lib \
suppressions=$root/scripts/tsan.supp" ctest -L "^$lib\$" ${TESTS:+-R "$TESTS"} -j "$jobs" --timeout 1200 \
    >"$build/$lib.log" 2>&1) || status=1
  tail -3 "$build/$lib.log"
  echo "reports: $(cat "$build/reports/$lib".* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer' || true)"
done
exit $status
