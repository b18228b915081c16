#!/usr/bin/env bash
# Installs what is missing, builds Release and runs the node with the given options.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build/release -j "$(nproc)"
if [ -x build/release/quorix ]; then
  exec build/release/quorix "$@"
fi
echo "Built the Quorix library, tests and benchmarks in build/release."
echo "The node program itself does not exist yet; once it does, this runs: build/release/quorix $*"
