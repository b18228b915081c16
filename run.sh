#!/usr/bin/env bash
# Installs what is missing, builds Release and runs the node with the given options. With no options it runs the local
# demo pool instead: a regtest monerod, one node and a test miner, all on loopback (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
if [ $# -eq 0 ]; then
  cmake --build build/release -j "$(nproc)" --target quorix quorix-getinfo-shim quorix-test-miner
  exec ./scripts/demo.sh build/release
fi
cmake --build build/release -j "$(nproc)" --target quorix
exec build/release/quorix "$@"
