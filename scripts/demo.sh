#!/usr/bin/env bash
# The local demo pool: a regtest monerod on loopback (fixed low difficulty, temporary data directory), the get_info
# shim in front of it, one quorix node on a private side chain with its Stratum server, data API and local API, and
# the test miner on Stratum. Everything listens on 127.0.0.1 only, on ports the script picked free, so two demos or a
# real node can run beside it; Ctrl+C stops all of it and removes the folder.
#
#     scripts/demo.sh [BUILD_DIR]          (default build/release; run.sh builds it first)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/release}
for bin in quorix quorix-getinfo-shim quorix-test-miner; do
  if [ ! -x "$BUILD/$bin" ]; then
    echo "missing $BUILD/$bin: build first (./run.sh does)" >&2
    exit 1
  fi
done
command -v monerod >/dev/null || { echo "monerod is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

DEMO=$(mktemp -d "${TMPDIR:-/tmp}/quorix-demo.XXXXXX")
PIDS=()
FOLLOW=
# Output that may have nowhere to go: with `./run.sh | tee log` and Ctrl+C, tee is gone before the trap writes, and a
# closed terminal fails every write. A failed message must not end the script before it has stopped everything.
say() { printf '%s\n' "$*" 2>/dev/null || true; }
cleanup() {
  # Bounded (ten seconds a program at most), so a second Ctrl+C does not cut it short and leave programs behind.
  trap '' INT TERM HUP PIPE
  trap - EXIT
  set +e
  say
  say "stopping the demo"
  # The log follower first: it is a pipeline in a group of its own.
  [ -n "$FOLLOW" ] && kill -TERM -- "-$FOLLOW" 2>/dev/null
  # Last started first: the node stops cleanly while its daemon is still there.
  for (( i=${#PIDS[@]}-1; i>=0; i-- )); do
    pid=${PIDS[$i]}
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ "${KEEP_DEMO:-0}" = 1 ]; then say "kept $DEMO for a look at the logs"; else rm -rf "$DEMO"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
trap 'exit 141' PIPE

# The programs run in sessions of their own: a Ctrl+C in the terminal reaches only this script, which stops the node
# before its daemon. Started in the background, each is the process whose PID $! gives.
start() { setsid "$@" & }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# pick_port NAME: sets NAME to a free port that this script has not picked before, outside the kernel's ephemeral
# range (so no outgoing connection holds it): above it where there is room, which also keeps clear of the ports that
# test servers take below it.
read -r EPH_LO EPH_HI < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || { EPH_LO=32768; EPH_HI=60999; }
if [ "$EPH_HI" -le 64535 ]; then PORT_LO=$((EPH_HI + 1)); PORT_HI=65535; else PORT_LO=$((EPH_LO - 10000)); PORT_HI=$((EPH_LO - 1)); fi
PICKED=" "
pick_port() {
  local p
  while :; do
    p=$(( PORT_LO + (RANDOM * 32768 + RANDOM) % (PORT_HI - PORT_LO + 1) ))
    case "$PICKED" in *" $p "*) continue ;; esac
    port_in_use "$p" && continue
    PICKED+="$p "
    printf -v "$1" '%s' "$p"
    return
  done
}
wait_port() {
  for _ in $(seq 1 600); do port_in_use "$1" && return 0; sleep 0.1; done
  return 1
}

pick_port RPC; pick_port P2P; pick_port ZMQ_RPC; pick_port ZMQ_PUB; pick_port NODE_P2P; pick_port HTTP
if [ -n "${QUORIX_DEMO_STRATUM_PORT:-}" ]; then STRATUM=$QUORIX_DEMO_STRATUM_PORT; else pick_port STRATUM; fi
# Monero blocks every half a minute or so for the light-mode test miner; side-chain shares every few seconds.
MONERO_DIFFICULTY=${QUORIX_DEMO_DIFFICULTY:-5000}

mkdir -p "$DEMO/monerod" "$DEMO/node" "$DEMO/api"
start monerod --regtest --offline --non-interactive --no-igd --fixed-difficulty "$MONERO_DIFFICULTY" \
  --data-dir "$DEMO/monerod" --log-file "$DEMO/monerod/monerod.log" --log-level 0 \
  --p2p-bind-ip 127.0.0.1 --p2p-bind-port "$P2P" --rpc-bind-ip 127.0.0.1 --rpc-bind-port "$RPC" --rpc-ssl disabled \
  --zmq-rpc-bind-ip 127.0.0.1 --zmq-rpc-bind-port "$ZMQ_RPC" --zmq-pub "tcp://127.0.0.1:$ZMQ_PUB" \
  --check-updates disabled --disable-dns-checkpoints --disable-rpc-ban >"$DEMO/monerod/stdout.log" 2>&1
PIDS+=($!)
wait_port "$RPC" || { echo "monerod did not start, see $DEMO/monerod/monerod.log" >&2; KEEP_DEMO=1; exit 1; }

start "$BUILD/quorix-getinfo-shim" "$RPC" "$DEMO/shim.port" >/dev/null 2>"$DEMO/shim.log"
PIDS+=($!)
for _ in $(seq 1 300); do [ -s "$DEMO/shim.port" ] && break; sleep 0.1; done
[ -s "$DEMO/shim.port" ] || { echo "the get_info shim did not start, see $DEMO/shim.log" >&2; KEEP_DEMO=1; exit 1; }
SHIM=$(cat "$DEMO/shim.port")

cat >"$DEMO/sidechain.json" <<JSON
{"name":"quorix-demo-$RANDOM$RANDOM","password":"","block_time":2,"min_diff":1000,"pplns_window":60,"uncle_penalty":20}
JSON

WALLET=${QUORIX_DEMO_WALLET:-VuA6eUYXYLkPUCWsW97CdRDcoRnP8HZkE6QdGPYorQkX4hKvfozJfWSYCBg3CSKxH1DMiCJ6JUSUbKjB55fvtws4ALDMT3KPVt}
# The P2P server listens on 127.0.0.1 at the port picked above (--no-clearnet-p2p would move it to the fixed default
# port). With no DNS, a private side chain and an offline daemon there is no peer to find, so it dials nobody.
start "$BUILD/quorix" --wallet "$WALLET" --host 127.0.0.1 --rpc-port "$SHIM" --zmq-port "$ZMQ_PUB" \
  --stratum "127.0.0.1:$STRATUM" --p2p "127.0.0.1:$NODE_P2P" --no-dns --light-mode \
  --sidechain-config "$DEMO/sidechain.json" --data-dir "$DEMO/node/" --data-api "$DEMO/api" --local-api \
  --http-api "127.0.0.1:$HTTP" --no-color --loglevel 2 >"$DEMO/node/stdout.log" 2>&1
NODE=$!
PIDS+=("$NODE")

start "$BUILD/quorix-test-miner" --port "$STRATUM" --user demo-miner >"$DEMO/miner.log" 2>&1
PIDS+=($!)

cat <<INFO
Quorix local demo pool (everything on 127.0.0.1; Ctrl+C stops it and removes $DEMO)
  monerod regtest   RPC $RPC (via get_info shim on $SHIM), ZMQ $ZMQ_PUB, difficulty $MONERO_DIFFICULTY
  node log          $DEMO/node/quorix.log
  data API          $DEMO/api  (local API under $DEMO/api/local, console port and cookie in $DEMO/api/local/console)
  Stratum           127.0.0.1:$STRATUM (point another miner here if you like)
  node P2P          127.0.0.1:$NODE_P2P
  status page       http://127.0.0.1:$HTTP/  (Prometheus metrics at http://127.0.0.1:$HTTP/metrics)
  test miner log    $DEMO/miner.log
Shares and Monero blocks found:
INFO

# Follow the node's log for the lines that matter, until the node ends. A group of its own, so that the stop takes
# the whole pipeline, tail included, by the one ID.
start bash -c 'tail -n +1 -F --pid="$1" "$2" 2>/dev/null | grep --line-buffered -E "SHARE FOUND|BLOCK FOUND|BLOCK ACCEPTED|error|Error"' \
  follow "$NODE" "$DEMO/node/quorix.log"
FOLLOW=$!
PIDS+=("$FOLLOW")
status=0
wait "$NODE" || status=$?
# A node that was asked to stop (a signal, the console's exit) ends with 0: that is the demo's normal end. Any other
# end keeps the folder for its logs.
if [ "$status" = 0 ]; then
  say "the node stopped"
  exit 0
fi
echo "the node ended with status $status; see $DEMO/node/quorix.log" >&2
KEEP_DEMO=1
exit 1
