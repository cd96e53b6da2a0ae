#!/usr/bin/env bash
# Makes the Debian packages nimbora-agent and nimbora-console from the normal build, with
# debhelper over packaging/debian (README "Install on Debian"; CI through test-packages.sh).
# Writes them to <build>/deb/<version>/; the last two lines printed are their absolute paths.
# Usage: scripts/package-deb.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac

./scripts/install-deps.sh packaging
BUILD_TARGETS="service console packaged_unit console_icon" ./scripts/build.sh "$build"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package-deb: no project version in $build/CMakeCache.txt" >&2; exit 1; }

# debhelper works on a source tree and writes beside it: a throw-away one, laid out as
# packaging/debian/*.install expects.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/nimbora-$version
mkdir -p "$src"
cp -r packaging/debian "$src/debian"
cp "$build/packaging/NimboraAgent.service" "$src/debian/nimbora-agent.NimboraAgent.service"
cp "$build/cmd/service/nimbora-agent" "$build/cmd/console/nimbora-console" \
  "$build/packaging/nimbora-console.png" packaging/agent.env packaging/nimbora-console.desktop "$src/"
# The commit's date stands for the build's, so the same commit makes the same packages.
commit_date=$(git log -1 --format=%cD)
cat >"$src/debian/changelog" <<TEXT
nimbora ($version) unstable; urgency=medium

  * Built from commit $(git rev-parse --short HEAD).

 -- Nimbora developers <dev@nimbora.example>  $commit_date
TEXT

(cd "$src" && SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct) \
  dpkg-buildpackage --build=binary --no-sign >"$work/build.log" 2>&1) || {
  cat "$work/build.log" >&2
  echo "package-deb: dpkg-buildpackage failed (its output above)" >&2
  exit 1
}

out=$build/deb/$version
rm -rf "$out"
mkdir -p "$out"
debs=()
for package in nimbora-agent nimbora-console; do
  deb=$out/${package}_${version}_amd64.deb
  mv "$work/${package}_${version}_amd64.deb" "$deb"
  debs+=("$deb")
done
lintian --fail-on error "${debs[@]}" >&2
printf '%s\n' "${debs[@]}"
