#!/usr/bin/env bash
# Runs every fuzz target for a while in the AddressSanitizer +
# UndefinedBehaviorSanitizer tree (build-asan/, shared with scripts/sanitize.sh asan).
# Usage: scripts/fuzz.sh [seconds per target, default 30] [target...]
# Each target starts from its seeds in fuzz/seeds/<target>/; a broken property or
# a sanitizer report stops the script, and the input is kept as
# build-asan/fuzz-runs/<target>-failure.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
root="$(pwd)"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DSR_BUILD_TESTS=ON -DSR_BUILD_FUZZ=ON -DSR_SANITIZE=address,undefined "${launcher[@]}" >/dev/null
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  mapfile -t targets < <(ls fuzz/seeds)
fi
cmake --build build-asan -j "$(nproc)" --target "${targets[@]}"
mkdir -p build-asan/fuzz-runs
cd build-asan/fuzz-runs
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
for t in "${targets[@]}"; do
  bin="$(find .. -name "$t" -type f -perm -u+x -not -path '*/CMakeFiles/*' | head -1)"
  "$bin" -max_total_time="$seconds" "$root/fuzz/seeds/$t"
done
