#!/usr/bin/env bash
# Footprint and latency benchmarks of the daemon, in one run:
#   binary size and shared libraries of the stripped sorvantix-router,
#   profile rendering against two copies of the same bytes,
#   fan-out of line probes and of subscription mirrors (fake_panel on loopback),
#   sign-in to profile ready through the daemon's API (fake_panel + stand-in core).
# Builds a Release tree in build-bench (override with SR_BENCH_BUILD_DIR).
# Usage: bench/run-footprint.sh [size|render|fanout|signin ...]   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${SR_BENCH_BUILD_DIR:-$PWD/build-bench}"
jobs="${SR_BENCH_JOBS:-2}"
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(size render fanout signin)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSR_BUILD_TESTS=ON -DSR_BUILD_BENCH=ON > /dev/null
ninja -C "$build" -j "$jobs" sorvantix-router profile_render_bench fanout_bench signin_bench > /dev/null

echo "machine: nproc $(nproc), kernel $(uname -r), $(g++ --version | head -n1), load $(cut -d' ' -f1-3 /proc/loadavg)"
export SR_BINARY_DIR="$build" NO_PROXY=127.0.0.1,localhost,::1

for part in "${parts[@]}"; do
  case "$part" in
    size)
      stripped="$build/sorvantix-router.stripped"
      strip -o "$stripped" "$build/sorvantix-router"
      bytes=$(stat -c %s "$stripped")
      echo "size: stripped sorvantix-router $bytes bytes ($(awk -v b="$bytes" 'BEGIN{printf "%.2f", b/1048576}') MiB; goal <= 1.50 MiB)"
      size "$stripped" | tail -n1 | awk '{print "size: text " $1 ", data " $2 ", bss " $3}'
      needed=$(readelf -d "$stripped" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p')
      echo "size: NEEDED ($(echo "$needed" | wc -l)): $(echo $needed)"
      echo "size: loaded by ldd ($(ldd "$stripped" | grep -vc 'linux-vdso')): $(ldd "$stripped" | awk '!/linux-vdso/{print $1}' | xargs)"
      ;;
    render) "$build/bench/profile_render_bench" --benchmark_min_time=0.5 ;;
    fanout) "$build/bench/fanout/fanout_bench" 7 ;;
    signin)
      "$build/bench/signin/signin_bench" 15 65536
      "$build/bench/signin/signin_bench" 15 1048576
      ;;
    *) echo "unknown part: $part" >&2; exit 2 ;;
  esac
done
