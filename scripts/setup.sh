#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need. Idempotent: a no-op when all is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libuv1-dev libcurl4-openssl-dev libzmq3-dev cppzmq-dev librandomx-dev rapidjson-dev robin-map-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # test and benchmark oracles only, never linked into src/
  libsodium-dev libssl-dev openssl monero monero-tests microsocks haproxy tor dnsmasq-base netcat-openbsd jq
  # the manual attack runs' firewall rules and netfilter queue (quorix-eclipse-run), in their own namespace
  iptables
  # the status page in a real browser, and the metrics through a Prometheus text-format parser
  chromium-headless-shell python3-prometheus-client fonts-dejavu-core
  # systemd-analyze checks the service unit (scripts/quorix.service)
  systemd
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

# Another apt or dpkg (an unattended upgrade, a second build) may hold the package locks for a while. dpkg's lock is
# waited for by apt itself; the lists and archives locks are not, so a refusal for a held lock is tried again, up to
# APT_LOCK_TIMEOUT seconds in all.
LOCK_TIMEOUT=${APT_LOCK_TIMEOUT:-900}
deadline=$((SECONDS + LOCK_TIMEOUT))
apt_get() {
  local out said=0
  while :; do
    if out=$($SUDO apt-get -o DPkg::Lock::Timeout="$LOCK_TIMEOUT" "$@" 2>&1); then
      return 0
    fi
    if grep -qE "Could not get lock|Unable to (acquire|lock)" <<<"$out" && [ "$SECONDS" -lt "$deadline" ]; then
      [ "$said" = 1 ] || echo "setup: another package manager holds the lock; waiting (at most ${LOCK_TIMEOUT} s)"
      said=1
      sleep 5
      continue
    fi
    printf '%s\n' "$out" >&2
    return 1
  done
}
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
