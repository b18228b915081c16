#!/usr/bin/env bash
# The local demo pool: a regtest monerod on loopback (fixed low difficulty, temporary data directory), the get_info
# shim in front of it, one quorix node on a private side chain with its Stratum server, data API and local API, and
# the test miner on Stratum. Everything listens on 127.0.0.1 only; Ctrl+C stops all of it and removes the folder.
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
cleanup() {
  trap - INT TERM EXIT
  echo
  echo "stopping the demo"
  # The node first, so it stops cleanly while its daemon is still there.
  for (( i=${#PIDS[@]}-1; i>=0; i-- )); do kill -TERM "${PIDS[$i]}" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "${KEEP_DEMO:-0}" = 1 ]; then echo "kept $DEMO for a look at the logs"; else rm -rf "$DEMO"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  while :; do
    p=$(( 20000 + RANDOM % 30000 ))
    port_in_use "$p" || { echo "$p"; return; }
  done
}
wait_port() {
  for _ in $(seq 1 300); do port_in_use "$1" && return 0; sleep 0.1; done
  return 1
}

RPC=$(free_port); P2P=$(free_port); ZMQ_RPC=$(free_port); ZMQ_PUB=$(free_port)
STRATUM=${QUORIX_DEMO_STRATUM_PORT:-$(free_port)}; NODE_P2P=$(free_port)
# Monero blocks every half a minute or so for the light-mode test miner; side-chain shares every few seconds.
MONERO_DIFFICULTY=${QUORIX_DEMO_DIFFICULTY:-5000}

mkdir -p "$DEMO/monerod" "$DEMO/node" "$DEMO/api"
monerod --regtest --offline --non-interactive --no-igd --fixed-difficulty "$MONERO_DIFFICULTY" \
  --data-dir "$DEMO/monerod" --log-file "$DEMO/monerod/monerod.log" --log-level 0 \
  --p2p-bind-ip 127.0.0.1 --p2p-bind-port "$P2P" --rpc-bind-ip 127.0.0.1 --rpc-bind-port "$RPC" --rpc-ssl disabled \
  --zmq-rpc-bind-ip 127.0.0.1 --zmq-rpc-bind-port "$ZMQ_RPC" --zmq-pub "tcp://127.0.0.1:$ZMQ_PUB" \
  --check-updates disabled --disable-dns-checkpoints --disable-rpc-ban >"$DEMO/monerod/stdout.log" 2>&1 &
PIDS+=($!)
wait_port "$RPC" || { echo "monerod did not start, see $DEMO/monerod/monerod.log" >&2; exit 1; }

"$BUILD/quorix-getinfo-shim" "$RPC" "$DEMO/shim.port" >/dev/null 2>"$DEMO/shim.log" &
PIDS+=($!)
for _ in $(seq 1 100); do [ -s "$DEMO/shim.port" ] && break; sleep 0.1; done
SHIM=$(cat "$DEMO/shim.port")

cat >"$DEMO/sidechain.json" <<JSON
{"name":"quorix-demo-$RANDOM$RANDOM","password":"","block_time":2,"min_diff":1000,"pplns_window":60,"uncle_penalty":20}
JSON

WALLET=${QUORIX_DEMO_WALLET:-VuA6eUYXYLkPUCWsW97CdRDcoRnP8HZkE6QdGPYorQkX4hKvfozJfWSYCBg3CSKxH1DMiCJ6JUSUbKjB55fvtws4ALDMT3KPVt}
"$BUILD/quorix" --wallet "$WALLET" --host 127.0.0.1 --rpc-port "$SHIM" --zmq-port "$ZMQ_PUB" \
  --stratum "127.0.0.1:$STRATUM" --p2p "127.0.0.1:$NODE_P2P" --no-dns --no-clearnet-p2p --light-mode \
  --sidechain-config "$DEMO/sidechain.json" --data-dir "$DEMO/node/" --data-api "$DEMO/api" --local-api \
  --no-color --loglevel 2 >"$DEMO/node/stdout.log" 2>&1 &
NODE=$!
PIDS+=($NODE)

"$BUILD/quorix-test-miner" --port "$STRATUM" --user demo-miner >"$DEMO/miner.log" 2>&1 &
PIDS+=($!)

cat <<INFO
Quorix local demo pool (everything on 127.0.0.1; Ctrl+C stops it and removes $DEMO)
  monerod regtest   RPC $RPC (via get_info shim on $SHIM), ZMQ $ZMQ_PUB, difficulty $MONERO_DIFFICULTY
  node log          $DEMO/node/quorix.log
  data API          $DEMO/api  (local API under $DEMO/api/local, console port and cookie in $DEMO/api/local/console)
  Stratum           127.0.0.1:$STRATUM (point another miner here if you like)
  test miner log    $DEMO/miner.log
Shares and Monero blocks found:
INFO

# Follow the node's log for the lines that matter; stop when the node ends.
tail -n +1 -F "$DEMO/node/quorix.log" 2>/dev/null | grep --line-buffered -E "SHARE FOUND|BLOCK FOUND|BLOCK ACCEPTED|error|Error" &
PIDS+=($!)
while kill -0 "$NODE" 2>/dev/null; do sleep 1; done
echo "the node stopped; see $DEMO/node/quorix.log" >&2
KEEP_DEMO=1
exit 1
