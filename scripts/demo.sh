#!/usr/bin/env bash
# Builds the daemon and runs it on a local demo root (./demo-root), listening on
# 127.0.0.1:39872 by default. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target sorvantix-router
root="$PWD/demo-root"
mkdir -p "$root/etc/sorvantix-router"
[ -f "$root/etc/sorvantix-router/ports" ] || printf 'management %s\n' "${DEMO_PORT:-39872}" > "$root/etc/sorvantix-router/ports"
echo "demo root: $root (try: curl -s http://127.0.0.1:${DEMO_PORT:-39872}/api/state)"
exec env SORVANTIX_ROUTER_ROOT="$root" ./build/sorvantix-router
