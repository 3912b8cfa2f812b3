#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the sandbox need.
# With --build-only: only what korvane itself needs to be built (without its
# tests, -DKORVANE_TESTS=OFF) and to run.
# Idempotent: packages already present are left alone, apt is not touched then.
set -euo pipefail

# What korvane needs to be built and to run.
packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev
  openssh-client tar
)
# What its tests, the sandbox, the benchmarks, the fuzzing and the Windows
# cross build need besides.
if [ "${1:-}" != --build-only ]; then
  packages+=(
    ccache libgtest-dev
    openssh-server tinyproxy openssl curl util-linux
    gzip libarchive-tools time pigz rsync libisal-dev
    git man-db groff-base zsh fish
    python3 python3-pip python3-nbconvert jupyter-nbconvert
    clang libclang-rt-14-dev
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine
  )
fi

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
