#!/usr/bin/env bash
# Builds the agent, the console and their unit tests for 64-bit Windows with the mingw-w64 cross
# compiler into build-windows/ (or the folder given): the dependencies first
# (scripts/windows-deps.sh, cached outside the checkout), then the programs. The last three lines
# printed are the absolute paths of nimbora-agent.exe, of the stand-in ncrypt.dll that the
# Windows key tests use, and of nimbora-console.exe.
# Usage: scripts/build-windows.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
shift || true
# The Linux build's tools and the headers of its -dev packages serve the cross build as well.
./scripts/install-deps.sh build windows
deps=$(./scripts/windows-deps.sh | tail -n1)
# Paths relative to the checkout let ccache reuse objects across clones in other folders.
export CCACHE_BASEDIR=$PWD
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi
# -O2 as on Linux: at -O3, GCC 12 gives false warnings about std::string.
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DNIMBORA_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DNIMBORA_WERROR=$werror "$@" \
  >/dev/null
cmake --build "$build" -j "$(nproc)"
realpath "$build/cmd/service/nimbora-agent.exe"
realpath "$build/internal/deviceidentity/testing/ncrypt_standin/ncrypt.dll"
realpath "$build/cmd/console/nimbora-console.exe"
