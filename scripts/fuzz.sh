#!/usr/bin/env bash
# Configures the clang fuzz tree in build/fuzz, builds every fuzz target and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default 60 seconds each, every target)
# New corpus entries go to build/fuzz/work/<target>, crashes to build/fuzz/artifacts/<target>/, the log
# of each run to build/fuzz/<target>.log.
# For developers only: CI does not run it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
all=(json_reader animdef color config raster ora svg deflate request query body client_msg paths package)
targets=("${@:-${all[@]}}")
build="$root/build/fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DTARNIVOLK_FUZZ=ON -DTARNIVOLK_BUILD_TESTS=OFF \
  -DTARNIVOLK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j 4 --target "${targets[@]/%/_fuzz}"

status=0
for target in "${targets[@]}"; do
  mkdir -p "$build/work/$target" "$build/artifacts/$target"
  # fontconfig and GLib keep caches for the life of the process on purpose; only the SVG target meets them.
  leaks=1
  [[ $target == svg ]] && leaks=0
  # An image at the pixel cap (1 GiB of RGBA) is held twice while it is converted: allowed, not a fault.
  # A package may inflate a scene text to the entry cap, which the loader holds while rewriting it.
  rss=2048
  [[ $target == raster || $target == ora || $target == svg || $target == package ]] && rss=3072
  # librsvg stops a document after 500000 element references, which takes it some 20 s under the sanitizers.
  timeout=10
  [[ $target == svg ]] && timeout=30
  # toml-test's sample seeds the configuration reader besides its own corpus.
  seeds=()
  [[ $target == config ]] && seeds=("$root/tests/fixtures/toml-test")
  echo "== $target: ${seconds}s"
  if ASAN_OPTIONS="detect_leaks=$leaks" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "$build/fuzz/${target}_fuzz" "$build/work/$target" "$root/fuzz/corpus/$target" "${seeds[@]}" \
      -max_total_time="$seconds" -max_len=16384 -rss_limit_mb="$rss" -timeout="$timeout" \
      -artifact_prefix="$build/artifacts/$target/" -print_final_stats=1 >"$build/$target.log" 2>&1; then
    grep -E "^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)" "$build/$target.log" || true
  else
    status=1
    echo "!! $target found a fault: see $build/$target.log and $build/artifacts/$target/"
  fi
done
exit $status
