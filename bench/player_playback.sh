#!/usr/bin/env bash
# Sustained playback rate of the player at 1920x1080 under Xvfb (screen 3840x2160, so the window opens at
# half of it), with and without pre-rendering, from the release tree (built when missing).
# Usage: bench/player_playback.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench="$root/build/release/bench/player_playback_bench"
if [[ ! -x "$bench" ]]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARNIVOLK_BUILD_TESTS=OFF -DTARNIVOLK_BUILD_BENCH=ON
  cmake --build "$root/build/release" -j "${JOBS:-3}" --target player_playback_bench
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnivolk-bench-XXXXXX")
exec 3> >(cat >"$work/display")
Xvfb -displayfd 3 -screen 0 ${SCREEN:-3840x2160}x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
display=$(tr -d '\n' <"$work/display")
[[ -n "$display" ]] || { echo "Xvfb did not start" >&2; exit 1; }

env -u WAYLAND_DISPLAY -u WAYLAND_SOCKET DISPLAY=":$display" TARNIVOLK_LOG=warn TMPDIR="$work" "$bench"
