#!/usr/bin/env bash
# CI: the Debian packages (scripts/package-deb.sh) in a clean Debian minbase tree of this machine's
# release: installed with apt resolving their dependencies, the packaged agent registered with the
# development collector on loopback, upgraded, removed and purged, checking what each step
# leaves. The tree is made with debootstrap once and kept as a tarball (with apt's downloads) under
# /var/cache/nimbora/debian-tree, so a warm run fetches nothing. Needs root.
# Usage: scripts/test-packages.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac

# Every mount below lives in a mount namespace of this run and goes with it, however it ends.
if [ -z "${NIMBORA_PACKAGE_TEST_NS:-}" ]; then
  NIMBORA_PACKAGE_TEST_NS=1 exec unshare --mount --propagation private "$0" "$build"
fi

fail() {
  echo "test-packages: $*" >&2
  exit 1
}
step() { echo "test-packages: $*" >&2; }

packaged=$(./scripts/package-deb.sh "$build")
agent_deb=$(tail -n 2 <<<"$packaged" | head -n 1)
console_deb=$(tail -n 1 <<<"$packaged")
BUILD_TARGETS=nimbora-dev-collector ./scripts/build.sh "$build" >/dev/null
collector=$build/tools/collector/nimbora-dev-collector
version=$(dpkg-deb -f "$agent_deb" Version)

# What the binaries' dependencies came to: Qt for the console only.
agent_depends=$(dpkg-deb -f "$agent_deb" Depends)
console_depends=$(dpkg-deb -f "$console_deb" Depends)
[[ $agent_depends == *libcurl4* && $agent_depends != *qt* ]] ||
  fail "nimbora-agent depends on: $agent_depends"
[[ $console_depends == *libqt6widgets6* ]] || fail "nimbora-console depends on: $console_depends"

# --- The clean tree, from the cache when it holds one for this release and these sources.
release=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release | tr -d "\"'")
sources=$(./scripts/install-deps.sh --debian-sources)
mirror=$(awk '$1 == "URIs:" {print $2; exit}' <<<"$sources")
# Bump when the way the tree is made changes, so that old tarballs are not taken for new ones.
# systemd is there so that the tree can be booted (below), as a machine's would.
recipe=2
key=$(printf '%s\n' "$recipe" "$release" "$sources" | sha256sum | cut -c1-12)
cache=/var/cache/nimbora/debian-tree
tarball=$cache/$release-minbase-$key.tar.gz
archives=$cache/archives-$release
mkdir -p "$cache" "$archives/partial"

work=$(mktemp -d /var/tmp/nimbora-package-test.XXXXXX)
tree=$work/tree
agent_pid=
collector_pid=
cleanup() {
  if [ -n "$agent_pid" ]; then kill -TERM "$agent_pid" 2>/dev/null || true; fi
  if [ -n "$collector_pid" ]; then kill -TERM "$collector_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  umount -R "$tree/proc" 2>/dev/null || true
  umount -R "$tree/dev" "$tree/var/cache/apt/archives" 2>/dev/null || true
  # --one-file-system: never into a mount that survived the unmount above.
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

mkdir -p "$tree"
if [ -f "$tarball" ]; then
  step "clean $release tree from $tarball"
else
  step "no cached tree: debootstrap $release (minbase) from $mirror"
  debootstrap --variant=minbase --include=systemd "$release" "$tree" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || {
    cat "$work/debootstrap.log" >&2
    fail "debootstrap failed"
  }
  rm -f "$tree/etc/apt/sources.list"
  printf '%s\n' "$sources" >"$tree/etc/apt/sources.list.d/debian.sources"
  cp /etc/resolv.conf "$tree/etc/resolv.conf"
  chroot "$tree" apt-get update >/dev/null
  chroot "$tree" apt-get clean
  tar -C "$tree" -czf "$tarball.tmp" .
  mv "$tarball.tmp" "$tarball"
  rm -rf --one-file-system "$tree"
  mkdir -p "$tree"
fi
tar -C "$tree" -xzf "$tarball"
cp /etc/resolv.conf "$tree/etc/resolv.conf"
mount_tree() {
  mount -t proc proc "$tree/proc"
  mount --rbind /dev "$tree/dev"
}
mount_tree
# apt's downloads go straight to the cache, so the next run finds them.
mount --bind "$archives" "$tree/var/cache/apt/archives"
mkdir -p "$tree/tmp/debs"
cp "$agent_deb" "$console_deb" "$tree/tmp/debs/"

in_tree() { chroot "$tree" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

# Installs with apt from the lists the tree was made with; when the archive has moved on since
# and a file is gone, the lists are fetched again once.
apt_get() {  # <log> <install or satisfy> <arguments...>
  local log=$1
  shift
  if ! in_tree apt-get -y --no-install-recommends "$@" >"$log" 2>&1; then
    step "apt-get $1 failed with the cached lists; updating them"
    in_tree apt-get update >/dev/null
    in_tree apt-get -y --no-install-recommends "$@" >"$log" 2>&1 || {
      cat "$log" >&2
      fail "apt-get $* failed"
    }
  fi
}

# Files of the tree, leaving out what only the package manager, caches, logs and the boot's timer
# stamps keep.
snapshot() {
  (cd "$tree" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./var/cache \
    -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/log \
    -o -path ./var/lib/systemd/timers \) -prune -o -print) | sort
}

# --- Install: both packages, their dependencies from the archive. The dependencies come first on
# their own, so that what purge must leave can be told from what they brought.
step "install $(basename "$agent_deb") and $(basename "$console_deb") with apt"
apt_get "$work/depends.log" satisfy "$agent_depends, $console_depends"
snapshot >"$work/before"
apt_get "$work/install.log" install "/tmp/debs/$(basename "$agent_deb")" "/tmp/debs/$(basename "$console_deb")"
grep -q "^nimbora-agent: not started; set NIMBORA_COLLECTOR_URL in /etc/nimbora/agent.env" \
  "$work/install.log" || { cat "$work/install.log" >&2; fail "no hint to set the collector"; }

unit=$(in_tree dpkg -L nimbora-agent | grep '/systemd/system/NimboraAgent.service$') ||
  fail "nimbora-agent has no NimboraAgent.service"
for file in /usr/bin/nimbora-agent /usr/bin/nimbora-console /etc/nimbora/agent.env \
  /usr/share/applications/nimbora-console.desktop \
  /usr/share/icons/hicolor/256x256/apps/nimbora-console.png; do
  [ -f "$tree$file" ] || fail "$file is missing"
done
cmp "$tree$unit" "$build/packaging/NimboraAgent.service" || fail "$unit is not the unit of the build"
[ "$(readlink "$tree/etc/systemd/system/multi-user.target.wants/NimboraAgent.service")" = "$unit" ] ||
  fail "NimboraAgent.service is not enabled"
in_tree dpkg-query -W -f='${Conffiles}\n' nimbora-agent | grep -q "^ /etc/nimbora/agent.env " ||
  fail "/etc/nimbora/agent.env is no conffile"
systemd-analyze verify --man=no --root="$tree" "$unit" >"$work/verify.log" 2>&1 || {
  cat "$work/verify.log" >&2
  fail "systemd-analyze verify refused $unit"
}
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify: $unit"; }

# The verb leaves the packaged unit alone and writes no second one.
if in_tree nimbora-agent install >"$work/verb.log" 2>&1; then fail "install beside the package succeeded"; fi
# /usr/lib is where the verb looks first, and /lib leads there on a Debian with merged /usr.
grep -Eq "Failed to install Nimbora Agent: service NimboraAgent already exists \((/usr)?$unit, from its package\)" \
  "$work/verb.log" || { cat "$work/verb.log" >&2; fail "install beside the package: wrong refusal"; }
[ ! -e "$tree/etc/systemd/system/NimboraAgent.service" ] || fail "install wrote a second unit"

# --- The packaged agent against the development collector, in a network namespace with nothing
# but loopback. Without systemd in the tree, it is started as the unit says: its Environment=
# lines, then the settings file, then ExecStart.
mkdir -p "$work/collector"
printf '%s\n' "NIMBORA_COLLECTOR_URL=https://127.0.0.1:8443" \
  "NIMBORA_COLLECTOR_CA=/etc/nimbora/collector-ca.pem" >>"$tree/etc/nimbora/agent.env"
run_registered() {  # <label>: prints the serial number the collector registered
  local label=$1
  unshare --net bash -c '
    set -euo pipefail
    ip link set lo up
    source "$1/scripts/e2e-wait.sh"
    tree=$2 unit=$3 log=$4/collector.log
    "$5" --listen 127.0.0.1:8443 --state "$4/collector" >"$log" 2>&1 &
    collector=$!
    wait_for_lines "$log" "listening on https://" 1 30 || { cat "$log" >&2; exit 1; }
    cp "$4/collector/ca.pem" "$tree/etc/nimbora/collector-ca.pem"
    environment=$(sed -n "s/^Environment=\"\(.*\)\"$/\1/p" "$tree$unit")
    exec_start=$(sed -n "s/^ExecStart=\"\(.*\)\"$/\1/p" "$tree$unit")
    chroot "$tree" env -i $environment sh -c "set -a; . /etc/nimbora/agent.env; exec $exec_start" \
      >"$4/agent.log" 2>&1 &
    agent=$!
    registered=0
    wait_for_lines "$log" "callhome serial=[^ ]+ registered=true -> 200" 1 60 && registered=1
    kill -TERM "$agent" "$collector"
    wait "$agent" "$collector" || true
    [ "$registered" = 1 ] || { cat "$log" "$4/agent.log" >&2; exit 1; }
    sed -nE "s/.*callhome serial=([^ ]+) registered=true -> 200.*/\1/p" "$log" | tail -n 1
  ' _ "$root" "$tree" "$unit" "$work" "$collector" || fail "$label: the agent did not register"
}
step "run the packaged agent against the development collector"
serial=$(run_registered "first run")
[ -f "$tree/var/lib/Nimbora/logs/agent.log" ] || fail "no log in /var/lib/Nimbora/logs"

# --- Upgrade: the same package with a higher version, through apt; the probe stays the same one.
step "upgrade to $version+1"
repack=$work/repack
dpkg-deb -R "$agent_deb" "$repack"
sed -i "s/^Version: .*/Version: $version+1/" "$repack/DEBIAN/control"
dpkg-deb -b "$repack" "$tree/tmp/debs/nimbora-agent_${version}+1_amd64.deb" >/dev/null
apt_get "$work/upgrade.log" install "/tmp/debs/nimbora-agent_${version}+1_amd64.deb"
[ "$(in_tree dpkg-query -W -f='${Version}' nimbora-agent)" = "$version+1" ] || fail "not upgraded"
if grep -q "nimbora-agent: not started" "$work/upgrade.log"; then
  fail "the upgrade did not see the collector set in /etc/nimbora/agent.env"
fi
grep -q "^NIMBORA_COLLECTOR_URL=https://127.0.0.1:8443" "$tree/etc/nimbora/agent.env" ||
  fail "the upgrade lost the settings"
again=$(run_registered "after the upgrade")
[ "$again" = "$serial" ] || fail "serial $serial before the upgrade, $again after"

# --- The tree booted with systemd, where the service must start by itself and register. The
# container shares the loopback-only network namespace with the collector.
step "boot the tree under systemd-nspawn and wait for the service to register"
umount -R "$tree/proc" "$tree/dev"
unshare --net bash -c '
  set -euo pipefail
  ip link set lo up
  source "$1/scripts/e2e-wait.sh"
  tree=$2 work=$3 log=$3/boot-collector.log
  "$4" --listen 127.0.0.1:8443 --state "$3/collector" >"$log" 2>&1 &
  collector=$!
  wait_for_lines "$log" "listening on https://" 1 30 || { cat "$log" >&2; exit 1; }
  # Without a service manager on the host, nspawn can neither register the machine nor make a
  # scope for it: it stays in this unit and says so.
  systemd-nspawn --quiet --register=no --keep-unit -D "$tree" -b >"$work/boot.log" 2>&1 &
  nspawn=$!
  registered=0
  wait_for_lines "$log" "callhome serial=$5 registered=true -> 200" 1 90 && registered=1
  # The container may have ended on its own (a boot that failed): its log tells why.
  kill -TERM "$nspawn" 2>/dev/null || true
  wait "$nspawn" || true
  kill -TERM "$collector"
  wait "$collector" || true
  [ "$registered" = 1 ] || { cat "$work/boot.log" "$log" >&2; exit 1; }
' _ "$root" "$tree" "$work" "$collector" "$serial" ||
  fail "the service did not register under systemd"
mount_tree

# --- Remove keeps settings and data; purge takes them and leaves only what other packages own.
step "remove, then purge"
in_tree apt-get remove -y nimbora-agent nimbora-console >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log" >&2; fail "remove failed"; }
for gone in /usr/bin/nimbora-agent /usr/bin/nimbora-console "$unit"; do
  [ ! -e "$tree$gone" ] || fail "$gone is still there after remove"
done
[ -f "$tree/etc/nimbora/agent.env" ] && [ -d "$tree/var/lib/Nimbora" ] ||
  fail "remove took the settings or the data"
# The console has nothing to purge: it is gone with the remove already.
in_tree apt-get purge -y nimbora-agent >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "purge failed"; }
[ -z "$(in_tree dpkg-query -W -f='${db:Status-Abbrev}${Package}\n' 'nimbora-*' 2>/dev/null | grep -v '^un')" ] ||
  fail "dpkg still knows nimbora packages"
snapshot >"$work/after"
leftover=$(comm -13 "$work/before" "$work/after")
if [ -n "$leftover" ]; then
  printf '%s\n' "$leftover" >&2
  fail "purge left the files above"
fi
step "packages $version: installed, registered, upgraded with the serial kept, removed, purged"
