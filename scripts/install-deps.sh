#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ pkg-config git
  libasio-dev libcurl4-openssl-dev libc-ares-dev libssl-dev libsqlite3-dev zlib1g-dev libdeflate-dev
  nlohmann-json3-dev libexpected-dev libfmt-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates curl sqlite3 iproute2 procps make
  # console: Qt 6 Widgets with its platform plugins (offscreen for tests, xcb for a display),
  # a text font and a font with the status marks U+2705 and U+274C
  qt6-base-dev qt6-qpa-plugins fonts-dejavu-core fonts-noto-color-emoji
  # console screenshot (scripts/console-screenshot.sh): a virtual X server and picture tools
  xvfb xauth x11-apps netpbm
  # fuzzing and ThreadSanitizer (scripts/fuzz.sh, scripts/tsan.sh): clang with its runtimes
  clang libclang-rt-dev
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
