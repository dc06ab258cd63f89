#!/usr/bin/env bash
# Builds the daemon, the test panel and the stand-in core, and runs the daemon on
# a ready-made local demo root (./demo-root) so that sign-in works at once:
#   e-mail demo@example.com, password demo123.
# The API listens on 127.0.0.1:${DEMO_PORT:-39872}; stop with Ctrl-C.
# Connecting the LAN installs real firewall rules: the demo's stand-in uci/ubus
# name a LAN device that does not exist ("sr-demo0"), so no traffic is affected.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" --target sorvantix-router fake_panel fake_core

root="$PWD/demo-root"
port="${DEMO_PORT:-39872}"
etc="$root/etc/sorvantix-router"
assets="$root/usr/lib/sorvantix-router"
mkdir -p "$etc" "$assets" "$root/bin" "$root/stub"

# The stand-in core and geo files in the installed assets directory.
install -m 0755 build/tests/fakes/fake_core/fake_core "$assets/mihomo"
for f in geoip.metadb GeoIP.dat GeoSite.dat ASN.mmdb; do
  [ -s "$assets/$f" ] || echo "demo geo data" > "$assets/$f"
done

# Stand-in uci/ubus: one LAN device that does not exist on this machine.
cat > "$root/bin/ubus" <<'UBUS'
#!/bin/sh
echo '{"device":"sr-demo0","l3_device":"sr-demo0"}'
UBUS
cat > "$root/bin/uci" <<'UCI'
#!/bin/sh
echo "sr-demo0"
UCI
chmod 0755 "$root/bin/ubus" "$root/bin/uci"

# The test panel on a free port.
build/tests/fakes/fake_panel/fake_panel --scenario scripts/demo/panel-scenario.json \
  --log "$root/panel-requests.log" > "$root/panel.out" 2>&1 &
panel_pid=$!
trap 'kill $panel_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q '^PORT ' "$root/panel.out" 2>/dev/null && break; sleep 0.1; done
panel_port=$(sed -n 's/^PORT //p' "$root/panel.out" | head -n1)
[ -n "$panel_port" ] || { echo "test panel did not start"; cat "$root/panel.out"; exit 1; }

cat > "$etc/config.json" <<JSON
{
  "app_name": "Sorvantix 演示",
  "panel_type": "tessra",
  "panel_url": "http://127.0.0.1:$panel_port",
  "auto_apply_profile": true,
  "auto_start_runtime": false
}
JSON
printf 'management %s\n' "$port" > "$etc/ports"

cat <<MSG
demo root:   $root
test panel:  http://127.0.0.1:$panel_port  (demo@example.com / demo123)
API:         http://127.0.0.1:$port
try:
  curl -s -X POST http://127.0.0.1:$port/api/login -d '{"email":"demo@example.com","password":"demo123"}'
  curl -s http://127.0.0.1:$port/api/state
MSG
env PATH="$root/bin:$PATH" SORVANTIX_ROUTER_ROOT="$root" ./build/sorvantix-router
