#!/usr/bin/env bash
# Sustained playback rate of the player at 1920x1080 and 60 fps under Xvfb (screen 3840x2160, so the window
# opens at half of it), pre-rendered and rendering every frame directly, first on the machine as it is and
# then with every processor loaded by stress-ng running in a session of its own, as another program would.
# Usage: bench/player_playback.sh [NAME=BENCH...]      (REPEAT, LOAD_SECONDS, SCREEN and JOBS may be set)
# With no argument it measures this tree's release build, building the benchmark when it is missing. Given
# several builds' benchmarks (new=build/release/bench/player_playback_bench old=...), it measures them side
# by side on one display under one load, taking turns for REPEAT rounds (1 by default).
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
if (($# == 0)); then
  bench="$root/build/release/bench/player_playback_bench"
  if [[ ! -x "$bench" ]]; then
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTARNIVOLK_BUILD_TESTS=OFF -DTARNIVOLK_BUILD_BENCH=ON
    cmake --build "$root/build/release" -j "${JOBS:-3}" --target player_playback_bench
  fi
  set -- "this tree=$bench"
fi
names=()
benches=()
for arg in "$@"; do
  [[ "$arg" == *=* ]] || arg="$arg=$arg"
  names+=("${arg%%=*}")
  benches+=("$(realpath "${arg#*=}")")
  [[ -x "${benches[-1]}" ]] || { echo "${arg#*=} is not a benchmark program" >&2; exit 1; }
done
rounds=${REPEAT:-1}
for tool in Xvfb stress-ng; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnivolk-bench-XXXXXX")
xvfb=""
stress=""
cleanup() {
  [[ -n "$stress" ]] && kill -- "-$stress" 2>/dev/null
  [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
exec 3> >(cat >"$work/display")
Xvfb -displayfd 3 -screen 0 "${SCREEN:-3840x2160}x24" -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
display=$(tr -d '\n' <"$work/display")
[[ -n "$display" ]] || { echo "Xvfb did not start" >&2; exit 1; }

# Both ways of playing with the benchmark $1, one after the other in one process; prints "<pre-rendered
# fps> <cached share> <direct fps>".
measure() {
  env -u WAYLAND_DISPLAY -u WAYLAND_SOCKET DISPLAY=":$display" TARNIVOLK_LOG=warn TMPDIR="$work" "$1" \
    >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  local pre direct
  pre=$(grep '^BM_PlaybackPrerendered' "$work/out")
  direct=$(grep '^BM_PlaybackDirectOnly' "$work/out")
  echo "$(grep -o 'fps=[0-9.]*' <<<"$pre" | cut -d= -f2) $(grep -o 'from_cache=[0-9.]*' <<<"$pre" | cut -d= -f2)" \
    "$(grep -o 'fps=[0-9.]*' <<<"$direct" | cut -d= -f2)"
}

# Each condition's rows: "<condition>|<name>|<figures>", the builds taking turns.
measure_all() {
  for ((round = 0; round < rounds; ++round)); do
    for i in "${!benches[@]}"; do
      figures=$(measure "${benches[$i]}")
      echo "$1|${names[$i]}|$figures"
    done
  done
}

processors=$(nproc)
before=$(cut -d' ' -f1-3 /proc/loadavg)
rows=$(measure_all "as it is")
# Long enough for every loaded measurement (some 20 s each), ended as soon as they are done.
setsid stress-ng --cpu "$processors" --timeout "${LOAD_SECONDS:-$((30 * rounds * ${#benches[@]} + 30))}s" \
  >/dev/null 2>&1 &
stress=$!
sleep 2
rows+=$'\n'$(measure_all "stress-ng --cpu $processors")
kill -- "-$stress" 2>/dev/null || true
stress=""

printf 'player playback, 1920x1080 at 60 fps, %s processors, load average %s before, %s after\n' \
  "$processors" "$before" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %-12s %14s %10s %14s\n' "" "build" "pre-rendered" "cached" "direct"
while IFS='|' read -r condition name figures; do
  read -r pre cached direct <<<"$figures"
  printf '%-22s %-12s %10.1f fps %9.0f%% %10.1f fps\n' "$condition" "$name" "$pre" \
    "$(awk "BEGIN{print $cached*100}")" "$direct"
done <<<"$rows"
