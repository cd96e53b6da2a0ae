#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ pkg-config git
  libasio-dev libcurl4-openssl-dev libc-ares-dev libssl-dev libsqlite3-dev zlib1g-dev libdeflate-dev
  nlohmann-json3-dev libexpected-dev libfmt-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates curl sqlite3 iproute2 procps make
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
