#!/usr/bin/env bash
# Builds the daemon and its tests with a sanitizer and runs the test suite.
# Usage: scripts/sanitize.sh asan|tsan [ctest arguments...]
#   asan: AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   tsan: ThreadSanitizer (build-tsan/)
# Any report stops the test that made it (halt_on_error / -fno-sanitize-recover),
# so a clean ctest run means no report.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-}"
shift || true
fuzz=OFF
case "$kind" in
  asan) sanitize=address,undefined; fuzz=ON ;;  # the fuzz targets share this build (scripts/fuzz.sh)
  tsan) sanitize=thread ;;
  *) echo "usage: $0 asan|tsan [ctest arguments...]" >&2; exit 2 ;;
esac
dir="build-$kind"
bash scripts/setup.sh
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# -O1 keeps the sanitized build and its run short while the reports keep their line numbers.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DSR_BUILD_TESTS=ON -DSR_BUILD_FUZZ="$fuzz" -DSR_SANITIZE="$sanitize" "${launcher[@]}"
cmake --build "$dir" -j "$(nproc)"
cd "$dir"
export NO_PROXY=127.0.0.1,localhost,::1 no_proxy=127.0.0.1,localhost,::1
root="$(cd .. && pwd)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"
run=()
if [ "$kind" = tsan ] && setarch "$(uname -m)" -R true 2>/dev/null; then
  # g++ 12's ThreadSanitizer aborts with "unexpected memory mapping" on kernels
  # that randomise mmap with more bits than it knows; without address-space
  # randomisation its fixed layout always fits.
  run=(setarch "$(uname -m)" -R)
fi
"${run[@]}" ctest --output-on-failure -j 2 --timeout 1800 "$@"
