#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need. Idempotent: a no-op when all is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libuv1-dev libcurl4-openssl-dev libzmq3-dev cppzmq-dev librandomx-dev rapidjson-dev robin-map-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # test and benchmark oracles only, never linked into src/
  libsodium-dev libssl-dev openssl monero monero-tests microsocks haproxy tor
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
# Packages such as tor and haproxy start their daemons on install; tests run their own on loopback instead, and a
# tor daemon would reach out to the network. Keep services from starting while installing.
guard=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  guard=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$guard" >/dev/null
  $SUDO chmod +x "$guard"
  trap '$SUDO rm -f "$guard"' EXIT
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
