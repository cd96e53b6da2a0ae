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
  # The Windows build: the cross compiler, the tools that unpack Debian source packages for the
  # cross-built dependencies, and Wine for its tests.
  g++-mingw-w64-x86-64-posix dpkg-dev wine64 wine
  # fuzzing and ThreadSanitizer (scripts/fuzz.sh, scripts/tsan.sh): clang with its runtimes
  clang libclang-rt-dev
  # the wall-clock end-to-end case: libfaketime
  faketime
)

# The Windows dependencies are built from Debian's own source packages, which apt finds only
# with a deb-src entry for the same archives and suites as the binary packages.
src_list=/etc/apt/sources.list.d/nimbora-deb-src.sources
need_update=false
if [ ! -e "$src_list" ]; then
  . /etc/os-release
  cat > "$src_list" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $VERSION_CODENAME $VERSION_CODENAME-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $VERSION_CODENAME-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  need_update=true
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ] || [ "$need_update" = true ]; then apt-get update; fi
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
