#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the sandbox need.
# Idempotent: packages already present are left alone, apt is not touched then.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev libgtest-dev
  openssh-client openssh-server tinyproxy openssl curl util-linux
  tar gzip libarchive-tools time pigz rsync
  git man-db groff-base
  python3 python3-pip python3-nbconvert jupyter-nbconvert
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
