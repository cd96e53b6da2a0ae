#!/usr/bin/env bash
# Builds the Windows installer nimbora-setup-<version>.exe with Debian's NSIS from the programs of
# the Windows cross build (scripts/build-windows.sh first); its absolute path is the last line
# printed. Run by hand (README) and by scripts/test-installer-windows.sh (CI).
# Usage: scripts/package-windows.sh [Windows build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
./scripts/install-deps.sh packaging >&2
version=$(sed -n 's/^project(nimbora VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }
agent=$build/cmd/service/nimbora-agent.exe
console=$build/cmd/console/nimbora-console.exe
for program in "$agent" "$console"; do
  [ -f "$program" ] || { echo "package-windows: no $program (run scripts/build-windows.sh)" >&2; exit 1; }
done
out=$(realpath "$build")/nimbora-setup-$version.exe
# -WX: a warning (an unused variable, a missing file) fails the build.
makensis -V2 -WX -DVERSION="$version" -DAGENT="$(realpath "$agent")" \
  -DCONSOLE="$(realpath "$console")" -DOUTFILE="$out" packaging/windows/nimbora.nsi >&2
echo "$out"
