#!/usr/bin/env bash
# Installs what the build needs, then configures and builds into the given folder.
# Usage: scripts/build.sh [build-dir] [extra cmake arguments...]
# BUILD_TARGETS (space-separated) limits the build to those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
./scripts/install-deps.sh build
# Paths relative to the checkout let ccache reuse objects across clones in other folders.
export CCACHE_BASEDIR=$PWD
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBORA_WERROR=$werror "$@"
# shellcheck disable=SC2086 # the targets are split on purpose
cmake --build "$build" -j "$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
