#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the node need.
# Idempotent: when everything is present it prints nothing and changes nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang lld libclang-rt-14-dev
  libace-dev libace-ssl-dev libcrypto++-dev libssl-dev openssl libbz2-dev bzip2 libboost-dev
  libtorrent-rasterbar-dev libomniorb4-dev omniidl omniorb libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3 libxml2-utils tinyproxy tcl-combat
  transmission-cli mktorrent
)

# One query for all: a query per package takes seconds on a busy machine.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | grep " install ok installed$" | cut -d' ' -f1 || true)
missing=()
for p in "${packages[@]}"; do
  if ! grep -qx -- "$p" <<<"$installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}; run this script as root" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
