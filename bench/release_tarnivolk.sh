# Sourced by the benchmark scripts: release_tarnivolk prints the release tree's tarnivolk, building it first
# when it is missing (the build's own output goes to standard error).
release_tarnivolk() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local binary="$root/build/release/libs/server/tarnivolk"
  if [[ ! -x "$binary" ]]; then
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTARNIVOLK_BUILD_TESTS=OFF -DTARNIVOLK_BUILD_BENCH=OFF >&2
    cmake --build "$root/build/release" -j "${JOBS:-$(nproc)}" --target tarnivolk >&2
  fi
  printf '%s\n' "$binary"
}
