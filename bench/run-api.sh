#!/usr/bin/env bash
# The management API benchmarks, side by side with their baselines, in one run:
#   1. frame throughput: "/api/domain/status" against api_baseline_server;
#   2. "/api/state" with the core stopped and running (8 and 64 connections);
#   3. memory: idle, after repeated load, peak during a 32 MiB subscription install;
#   and the load checks of docs/reliability.md (load during operations, a crowd of
#   idle and slow-header connections).
#
# Usage (as root: the daemon, the stand-in core and the real nft rules run in a
# private network namespace, so the host's firewall is never touched):
#   bench/run-api.sh [--daemon PATH] [--seconds N] [--load-seconds N] [--rounds N] [--memory-only]
# --memory-only runs the memory figures alone (benchmark 3 and the crowds): no
# throughput runs, no load during operations.
# --daemon runs another build of sorvantix-router (e.g. an older one) on the same
# stand-ins. Results go to standard output; the work root is removed at the end.
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD:-$src/build-bench}"
daemon=""
seconds=10       # each wrk run of benchmarks 1 and 2
load_seconds=60  # each load round of benchmark 3
rounds=3         # load rounds of benchmark 3
memory_only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --daemon) daemon="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --load-seconds) load_seconds="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --memory-only) memory_only=1; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

if [ -z "${SR_BENCH_IN_NETNS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "run as root: the benchmark uses a private network namespace" >&2; exit 1; }
  command -v wrk > /dev/null || apt-get install -y wrk > /dev/null
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSR_BUILD_BENCH=ON -DSR_BUILD_TESTS=ON > /dev/null
  ninja -C "$build" -j2 sorvantix-router fake_core fake_panel api_baseline_server api_subscription_scenario \
    api_idle_clients > /dev/null
  export SR_BENCH_IN_NETNS=1
  exec unshare --net "$0" --daemon "${daemon:-$build/sorvantix-router}" --seconds "$seconds" \
    --load-seconds "$load_seconds" --rounds "$rounds" ${memory_only:+--memory-only}
fi

# ---- Inside the private network namespace ------------------------------------
ip link set lo up
[ -n "${BENCH_TRACE:-}" ] && set -x
root="$(mktemp -d /tmp/sr-bench-api.XXXXXX)"
pids=()
cleanup() {
  [ -n "${daemon_pid:-}" ] && kill -TERM "$daemon_pid" 2> /dev/null && wait "$daemon_pid" 2> /dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

etc="$root/etc/sorvantix-router"
assets="$root/usr/lib/sorvantix-router"
mkdir -p "$etc" "$assets" "$root/bin" "$root/proc/sys/net/bridge"
echo 0 > "$root/proc/sys/net/bridge/bridge-nf-call-iptables"
install -m 0755 "$build/tests/fakes/fake_core/fake_core" "$assets/mihomo"
for f in geoip.metadb GeoIP.dat GeoSite.dat ASN.mmdb; do echo "bench geo data" > "$assets/$f"; done
printf '#!/bin/sh\necho %s\n' "'{\"device\":\"sr-bench0\",\"l3_device\":\"sr-bench0\"}'" > "$root/bin/ubus"
printf '#!/bin/sh\necho sr-bench0\n' > "$root/bin/uci"
chmod 0755 "$root/bin/ubus" "$root/bin/uci"

"$build/bench/api/api_subscription_scenario" $((32 * 1024 * 1024 - 4096)) "$root/scenario.json"
"$build/tests/fakes/fake_panel/fake_panel" --scenario "$root/scenario.json" > "$root/panel.out" 2>&1 &
pids+=($!)
wait_port() {  # file → the port printed as "PORT n"
  for _ in $(seq 100); do grep -q '^PORT ' "$1" 2> /dev/null && break; sleep 0.1; done
  sed -n 's/^PORT //p' "$1" | head -n1
}
panel_port=$(wait_port "$root/panel.out")
port=39990
cat > "$etc/config.json" << JSON
{"panel_type": "tessra", "panel_url": "http://127.0.0.1:$panel_port",
 "auto_apply_profile": true, "auto_start_runtime": false}
JSON
printf 'management %s\n' "$port" > "$etc/ports"

# The daemon's environment as the init script sets it (no glibc thread-stack
# cache); GLIBC_TUNABLES= (empty) measures glibc's default instead.
env PATH="$root/bin:$PATH" SORVANTIX_ROUTER_ROOT="$root" \
  GLIBC_TUNABLES="${GLIBC_TUNABLES-glibc.pthread.stack_cache_size=0}" "$daemon" > "$root/daemon.log" 2>&1 &
daemon_pid=$!
api="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -s --noproxy '*' -o /dev/null "$api/api/state" && break; sleep 0.1; done

call() { curl -s --noproxy '*' -m 60 -X "$1" "$api$2" ${3:+-d "$3"}; }
field() {  # python expression on the "/api/state" data as d
  call GET /api/state | python3 -c "import json,sys; d=json.load(sys.stdin)['data']; print($1)"
}
wait_for() {  # python condition on the state data, seconds
  for _ in $(seq $(($2 * 5))); do [ "$(field "$1")" = True ] && return 0; sleep 0.2; done
  echo "timed out waiting for: $1; state: $(call GET /api/state)" >&2
  return 1
}
memory() {  # RssAnon, Private_Dirty (KiB) and threads of a process
  local anon dirty threads
  anon=$(awk '/^RssAnon:/{print $2}' "/proc/$1/status")
  threads=$(awk '/^Threads:/{print $2}' "/proc/$1/status")
  dirty=$(awk '/^Private_Dirty:/{print $2}' "/proc/$1/smaps_rollup")
  echo "RssAnon ${anon} KiB, Private_Dirty ${dirty} KiB, threads ${threads}"
}
# One wrk run → "req/s p50 p99 max errors" (latencies in ms).
bench() {  # url connections seconds [extra wrk args]
  local out
  out=$(wrk -t2 -c"$2" -d"$3"s --latency "${@:4}" "$1")
  echo "$out" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /m$/) return v * 60000; return v * 1000 }
    /^ +Latency +[0-9]/ { max = ms($4) }
    /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) }
    /Requests\/sec/ { rps = $2 }
    /Socket errors/ { gsub(",", ""); err += $4 + $6 + $8 + $10 }
    /Non-2xx/ { err += $5 }
    END { printf "%.0f req/s  p50 %.2f ms  p99 %.2f ms  max %.1f ms  errors %d\n", rps, p50, p99, max, err }'
}
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

echo "machine: nproc $(nproc), kernel $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "daemon: $daemon"
echo
echo "== 3. memory right after start (not signed in)"
sleep 2
echo "idle: $(memory "$daemon_pid")"

if [ -z "$memory_only" ]; then
echo
echo "== 1. frame throughput: GET /api/domain/status, 64 connections, 2 threads, ${seconds} s per run"
call GET /api/domain/status > "$root/domain_status.json"
"$build/bench/api/api_baseline_server" "$root/domain_status.json" > "$root/baseline.out" 2> "$root/baseline.log" &
pids+=($!)
base_port=$(wait_port "$root/baseline.out")
echo "body: $(wc -c < "$root/domain_status.json") bytes, same for both"
declare -a b_rps d_rps b_p99 d_p99
for run in 1 2; do
  b=$(bench "http://127.0.0.1:$base_port/api/domain/status" 64 "$seconds")
  d=$(bench "$api/api/domain/status" 64 "$seconds")
  echo "run $run baseline: $b"
  echo "run $run daemon:   $d"
  b_rps+=("$(echo "$b" | awk '{print $1}')"); d_rps+=("$(echo "$d" | awk '{print $1}')")
  b_p99+=("$(echo "$b" | awk '{print $7}')"); d_p99+=("$(echo "$d" | awk '{print $7}')")
done
echo "daemon/baseline req/s: $(ratio "(${d_rps[0]}+${d_rps[1]})" "(${b_rps[0]}+${b_rps[1]})") (goal >= 0.80)"
echo "daemon/baseline p99:   $(ratio "(${d_p99[0]}+${d_p99[1]})" "(${b_p99[0]}+${b_p99[1]})") (goal <= 2.00)"
kill "${pids[-1]}"
fi

echo
echo "== 2. GET /api/state, ${seconds} s per run"
call POST /api/login '{"email":"small@example.com","password":"bench123"}' > /dev/null
wait_for "d['profile_ready'] and not d['subscription_syncing']" 60
[ -z "$memory_only" ] && for c in 8 64; do echo "core stopped, $c connections: $(bench "$api/api/state" "$c" "$seconds")"; done
call POST /api/runtime/connect > /dev/null
wait_for "d['runtime']['running']" 60
if [ -z "$memory_only" ]; then
  for c in 8 64; do echo "core running, $c connections: $(bench "$api/api/state" "$c" "$seconds")"; done
  echo "same route as baseline (domain status, 64 connections): $(bench "$api/api/domain/status" 64 "$seconds")"
fi

echo
echo "== 3. memory after load: GET /api/state, 64 connections, core running, ${load_seconds} s per round"
sleep 3
echo "before load: $(memory "$daemon_pid")"
for r in $(seq "$rounds"); do
  l=$(bench "$api/api/state" 64 "$load_seconds")
  echo "round $r: during: $(memory "$daemon_pid") | $l"
  sleep 3
  echo "round $r: 3 s after: $(memory "$daemon_pid")"
done

if [ -z "$memory_only" ]; then
echo
echo "== load during operations: GET /api/state, 64 connections, 30 s, wrk timeout 5 s"
(
  sleep 2; call POST /api/subscription/refresh > "$root/op_sync.json"
  sleep 3; call POST /api/domain/test-all > "$root/op_probe.json"
  sleep 3; call POST /api/connectivity/test-all > "$root/op_connectivity.json"
) &
ops=$!
echo "state under load: $(bench "$api/api/state" 64 30 --timeout 5s)"
wait "$ops"
for f in sync probe connectivity; do echo "operation $f: $(head -c 160 "$root/op_$f.json")"; done
echo "after: $(memory "$daemon_pid")"
fi

echo
echo "== crowd: 500 idle keep-alive connections + 50 slow-header clients, fresh requests for 20 s"
"$build/bench/api/api_idle_clients" "$port" "$daemon_pid" 500 0 50 20 | paste -sd' ' || true
sleep 6
echo "== crowd: 500 silent connections (no byte sent) + 50 slow-header clients, fresh requests for 20 s"
"$build/bench/api/api_idle_clients" "$port" "$daemon_pid" 0 500 50 20 | paste -sd' ' || true
sleep 6
echo "after the crowds: $(memory "$daemon_pid")"

echo
echo "== 3. peak during a 32 MiB subscription download, render and install"
sleep 2
before=$(awk '/^RssAnon:/{print $2}' "/proc/$daemon_pid/status")
echo "before: $(memory "$daemon_pid")"
peak_file="$root/peak"
(
  peak=0
  while [ ! -e "$peak_file.stop" ]; do
    while read -r k v _; do [ "$k" = RssAnon: ] && [ "$v" -gt "$peak" ] && peak=$v; done < "/proc/$daemon_pid/status"
    echo "$peak" > "$peak_file"
    sleep 0.005
  done
) &
sampler=$!
start_ns=$(date +%s%N)
call POST /api/login '{"email":"large@example.com","password":"bench123"}' > /dev/null
wait_for "d['profile_ready'] and not d['subscription_syncing'] or d['last_error'] != ''" 120
echo "sign-in to profile ready: $(( ($(date +%s%N) - start_ns) / 1000000 )) ms, last_error: '$(field "d['last_error']")'"
touch "$peak_file.stop"
wait "$sampler"
peak=$(cat "$peak_file")
echo "peak RssAnon ${peak} KiB; above the level before: $((peak - before)) KiB = $(ratio "($peak - $before) * 1024" 33550336) x the subscription size (goal <= 3)"
sleep 3
echo "3 s after: $(memory "$daemon_pid")"
echo "largest anonymous mappings 3 s after (Rss KiB, range, name):"
awk '/^[0-9a-f]+-[0-9a-f]+ / { range = $1; name = $6 } /^Anonymous:/ { print $2, range, name }' \
  "/proc/$daemon_pid/smaps" | sort -rn | head -n 4
