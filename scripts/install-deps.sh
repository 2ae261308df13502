#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12; packages already present are skipped.
set -euo pipefail

packages=(
  build-essential cmake pkg-config python3
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libusb-1.0-0-dev
  zlib1g-dev libssl-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev
  libudt-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
