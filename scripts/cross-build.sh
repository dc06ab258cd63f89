#!/usr/bin/env bash
# Cross-builds the daemon, the command-line client and the unit tests for a
# router CPU and runs the unit tests under qemu-user.
#
# Usage: scripts/cross-build.sh aarch64|mipsel [--no-tests]
#   build directory: build-cross/<arch>/build, target libraries: build-cross/<arch>/sysroot
#
# Compilers are Debian's cross compilers (g++-aarch64-linux-gnu,
# g++-mipsel-linux-gnu). The target's libraries are the same Debian -dev
# packages as the native build (libcurl4-openssl-dev, libssl-dev, ...) of the
# target architecture, fetched with apt-get download and unpacked into a
# sysroot of their own: installing them next to the native ones (multiarch)
# would tie the two architectures to one version of each package, and the
# Debian archive does not always carry the same security update for every
# architecture at once (OpenSSL for mipsel lags behind amd64, for example).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

arch=${1:-}
run_tests=1
[ "${2:-}" = "--no-tests" ] && run_tests=0
case "$arch" in
  aarch64) triplet=aarch64-linux-gnu; debarch=arm64; qemu=qemu-aarch64 ;;
  mipsel) triplet=mipsel-linux-gnu; debarch=mipsel; qemu=qemu-mipsel ;;
  *) echo "usage: $0 aarch64|mipsel [--no-tests]" >&2; exit 2 ;;
esac

# Unit tests that cannot run under qemu-user: they start other programs of the
# build (fake_panel, the daemon), which the kernel cannot execute for another
# CPU without a binfmt handler, or they need network namespaces. The native
# run covers them.
excluded_tests=(api_panel_lines_test api_account_test panel_fake_test firewall_netns_test
  firewall_print_mode_test)
# Single cases that need native speed: the crash test kills a writer a few
# milliseconds after it started, before an emulated writer has written anything.
gtest_filter=-StateCrashTest.KilledWriterLeavesTheOldOrTheNewStateNeverATornOne

top=$src/build-cross/$arch
sysroot=$top/sysroot
build=$top/build
jobs=${SR_CROSS_JOBS:-2}

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive

# 1. Host tools.
bash scripts/setup.sh
host_packages=(g++-$triplet qemu-user)
missing=()
for p in "${host_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! dpkg --print-foreign-architectures | grep -qx "$debarch"; then
  $SUDO dpkg --add-architecture "$debarch"
  $SUDO apt-get update
fi
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# 2. The target's libraries, with everything they need at link and run time
# (the C and C++ runtime comes with the cross compiler).
target_dev=(libcurl4-openssl-dev libssl-dev zlib1g-dev libfmt-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libyaml-cpp-dev)
if [ ! -f "$sysroot/.complete" ]; then
  rm -rf "$sysroot" "$top/debs"
  mkdir -p "$sysroot" "$top/debs"
  mapfile -t closure < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
      --no-breaks --no-replaces --no-enhances "${target_dev[@]/%/:$debarch}" |
    grep -v '^ ' | grep ":$debarch\$" | sed "s/:$debarch\$//" |
    grep -Ev '^(libc6|libc6-dev|libc-dev-bin|libgcc-s1|libstdc\+\+6|gcc-12-base|linux-libc-dev|libcrypt1|libcrypt-dev|rpcsvc-proto|libnsl-dev|libnsl2|libtirpc-dev|libtirpc3)$' |
    sort -u)
  (cd "$top/debs" && apt-get download "${closure[@]/%/:$debarch}" nlohmann-json3-dev)
  for deb in "$top"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  # Absolute links (/lib/<triplet>/libz.so.1 and the like) point into the sysroot.
  find "$sysroot" -type l -lname '/*' | while read -r link; do
    ln -sfn "$sysroot$(readlink "$link")" "$link"
  done
  touch "$sysroot/.complete"
fi

# 3. Build: the daemon, the client and every unit test.
export SR_CROSS_SYSROOT=$sysroot
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSR_BUILD_TESTS=ON \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/$triplet.cmake"
mapfile -t unit_tests < <(ninja -C "$build" -t targets all |
  sed -n 's|^\(tests/unit/[^:]*\): CXX_EXECUTABLE_LINKER.*|\1|p' | sort)
ninja -C "$build" -j "$jobs" sorvantix-router sorvantix-routerctl "${unit_tests[@]}"
if command -v file > /dev/null; then file "$build/sorvantix-router" "$build/src/ctl/sorvantix-routerctl"; fi

[ "$run_tests" -eq 1 ] || exit 0

# 4. Unit tests under qemu-user.
export SR_BINARY_DIR=$build
libdirs=$sysroot/usr/lib/$triplet:$sysroot/lib/$triplet
passed=0
failed=0
failed_names=()
for t in "${unit_tests[@]}"; do
  name=$(basename "$t")
  skip=0
  for e in "${excluded_tests[@]}"; do [ "$name" = "$e" ] && skip=1; done
  if [ "$skip" -eq 1 ]; then
    echo "== $name: not run under qemu-user (starts other programs of the build or needs namespaces)"
    continue
  fi
  echo "== $name"
  if (cd "$build/$(dirname "$t")" &&
      "$qemu" -L "/usr/$triplet" -E "LD_LIBRARY_PATH=$libdirs" "./$name" --gtest_brief=1 --gtest_filter="$gtest_filter"); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failed_names+=("$name")
  fi
done
echo "$arch unit test programs:"
[ "$failed" -eq 0 ] || echo "failed: ${failed_names[*]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
