#!/usr/bin/env bash
# Builds everything and runs every test (unit, integration, namespace tests).
# Usage: scripts/test.sh            (build directory: build/)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSR_BUILD_TESTS=ON
cmake --build build -j "$(nproc)"
cd build
# Test servers live on loopback: never send them through a proxy of the environment.
export NO_PROXY=127.0.0.1,localhost,::1 no_proxy=127.0.0.1,localhost,::1
ctest --output-on-failure -j 2 --timeout 900
