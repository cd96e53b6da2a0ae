#!/usr/bin/env bash
# Installs the Debian packages of the groups named, and only those: each script asks for what it
# runs, so a machine that only builds and tests never gets the cross compiler or Wine. Safe to
# run again; apt is asked only when a package is missing or a source entry was added.
# Usage: scripts/install-deps.sh GROUP...   (build, screenshot, windows, sanitizers, packaging)
#        scripts/install-deps.sh --debian-sources   prints this machine's Debian archives as deb
#        stanzas, for a Debian tree of the same release (scripts/test-packages.sh), and installs nothing
set -euo pipefail

# build: the Linux build and every test of scripts/test.sh (also what scripts/demo.sh runs).
group_build=(
  cmake ninja-build ccache g++ pkg-config git make
  libasio-dev libcurl4-openssl-dev libc-ares-dev libssl-dev libsqlite3-dev zlib1g-dev libdeflate-dev
  nlohmann-json3-dev libexpected-dev libfmt-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates curl sqlite3 iproute2 procps
  # The console is built and tested with everything else: Qt 6 Widgets with its platform plugins
  # (offscreen for the tests, xcb for a display), a text font and a font with the status marks
  # U+2705 and U+274C.
  qt6-base-dev qt6-qpa-plugins fonts-dejavu-core fonts-noto-color-emoji
  # The wall-clock end-to-end case runs the agent under libfaketime.
  faketime
)
# screenshot: scripts/console-screenshot.sh, a virtual X server and the tools that take and
# convert the window's picture.
group_screenshot=(xvfb xauth x11-apps netpbm)
# windows: the cross build (scripts/build-windows.sh) and its runs under Wine. dpkg-dev unpacks
# Debian's source packages of the cross-built dependencies; tclsh generates SQLite's
# amalgamation. Also adds the deb-src entries that apt-get source needs (below).
group_windows=(g++-mingw-w64-x86-64-posix dpkg-dev tcl wine64 wine)
# sanitizers: clang with libFuzzer and its sanitizer runtimes, for scripts/fuzz.sh. The
# AddressSanitizer and ThreadSanitizer runs (scripts/sanitize.sh, scripts/tsan.sh) build with g++,
# whose runtimes come with it in the build group.
group_sanitizers=(clang libclang-rt-dev)
# packaging: the Debian package and the Windows installer, and a clean Debian to try them in,
# booted under systemd-nspawn (systemd-container).
group_packaging=(debhelper lintian nsis debootstrap systemd-container)

all_groups="build screenshot windows sanitizers packaging"

fail() {
  echo "install-deps: $*" >&2
  exit 1
}

# Prints the stanzas of the type given (deb or deb-src) that mirror the Debian archives among this
# machine's apt sources,
# for the release named (the codename), from the source files given: deb822 (*.sources) or
# one-line (*.list). Debian's own archives are taken to be the entries for the release's suites
# (codename, -updates, -security) with Debian's components: third-party repositories use suites
# of their own (nodistro, cloud-sdk-bookworm, bookworm-pgdg) or components of their own (Docker's
# "bookworm stable"). Backports are left out, since apt-get source would then prefer their newer
# versions. For deb-src, archives that already have a deb-src entry of the machine's own are left
# out too. Fails when no Debian archive is found.
debian_entries() {  # <type> <codename> [source file...]
  local type=$1 codename=$2
  shift 2
  [ $# -gt 0 ] || return 1
  # One record per type, URI and suite: type, URI, suite, components, Signed-By (its lines
  # joined by \001, for a key written into the field).
  awk -v OFS='\t' '
    function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
    function emit(types, uris, suites, comps, signed,   t, u, s, nt, nu, ns, i, j, k) {
      nt = split(types, t, /[ \t]+/); nu = split(uris, u, /[ \t]+/); ns = split(suites, s, /[ \t]+/)
      for (i = 1; i <= nt; i++) for (j = 1; j <= nu; j++) for (k = 1; k <= ns; k++)
        if (t[i] != "" && u[j] != "" && s[k] != "") print t[i], u[j], s[k], comps, signed
    }
    function flush() {
      if (tolower(f["enabled"]) != "no")
        emit(f["types"], f["uris"], f["suites"], f["components"], f["signed-by"])
      delete f
      field = ""
    }
    FNR == 1 { if (deb822) flush(); deb822 = FILENAME ~ /\.sources$/ }
    deb822 && /^#/ { next }
    deb822 && /^[ \t]*$/ { flush(); next }
    deb822 && /^[ \t]/ {
      if (field != "") f[field] = f[field] (field == "signed-by" ? "\001" $0 : " " trim($0))
      next
    }
    deb822 {
      i = index($0, ":")
      if (i == 0) next
      field = tolower(trim(substr($0, 1, i - 1)))
      f[field] = trim(substr($0, i + 1))
      next
    }
    {
      sub(/#.*/, "")
      if (NF < 3 || ($1 != "deb" && $1 != "deb-src")) next
      # [option=value ...] may follow the type, with or without blanks inside the brackets.
      signed = ""
      n = 2
      if ($2 ~ /^\[/) {
        options = ""
        for (; n <= NF; n++) {
          options = options " " $n
          if ($n ~ /\]$/) { n++; break }
        }
        gsub(/[\[\]]/, " ", options)
        k = split(options, o, /[ \t]+/)
        for (i = 1; i <= k; i++) if (tolower(o[i]) ~ /^signed-by=/) signed = substr(o[i], 11)
      }
      comps = ""
      for (i = n + 2; i <= NF; i++) comps = comps (comps == "" ? "" : " ") $i
      emit($1, $n, $(n + 1), comps, signed)
    }
    END { if (deb822) flush() }
  ' "$@" | awk -F '\t' -v type="$type" -v codename="$codename" '
    function key(uri, suite) { sub(/\/+$/, "", uri); return uri " " suite }
    $3 != codename && $3 != codename "-updates" && $3 != codename "-security" { next }
    type == "deb-src" && $1 == "deb-src" { covered[key($2, $3)] = 1; next }
    $1 != "deb" { next }
    {
      comps = ""
      n = split($4, c, " ")
      for (i = 1; i <= n; i++)
        if (c[i] ~ /^(main|contrib|non-free|non-free-firmware)$/) comps = comps (comps == "" ? "" : " ") c[i]
      if (comps == "") next
      entry[++entries] = $2 "\t" $3 "\t" comps "\t" $5
    }
    END {
      if (entries == 0) exit 1
      # One stanza per URI, components and key, with its suites in the order they came.
      for (e = 1; e <= entries; e++) {
        split(entry[e], x, "\t")
        if (key(x[1], x[2]) in covered || key(x[1], x[2]) in seen) continue
        seen[key(x[1], x[2])] = 1
        g = x[1] "\t" x[3] "\t" x[4]
        if (g in suites) suites[g] = suites[g] " " x[2]
        else { order[++groups] = g; suites[g] = x[2] }
      }
      for (i = 1; i <= groups; i++) {
        split(order[i], x, "\t")
        signed = x[3]
        gsub(/\001/, "\n", signed)
        printf "%sTypes: %s\nURIs: %s\nSuites: %s\nComponents: %s\n", (i > 1 ? "\n" : ""), type,
          x[1], suites[order[i]], x[2]
        # A key written into the field starts on the line after the name.
        if (signed != "") printf "Signed-By:%s%s\n", (signed ~ /^\n/ ? "" : " "), signed
      }
    }
  '
}

# This machine's Debian archives, for its own release, as stanzas of the type given.
machine_debian_entries() {  # <type>
  local src_list=/etc/apt/sources.list.d/nimbora-deb-src.sources codename files=() f
  codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release | tr -d "\"'")
  [ -n "$codename" ] || fail "no VERSION_CODENAME in /etc/os-release, so no Debian release to take $1 entries for"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [ -f "$f" ] && [ "$f" != "$src_list" ]; then files+=("$f"); fi
  done
  debian_entries "$1" "$codename" "${files[@]}" ||
    fail "no Debian archive for $codename among the apt sources (/etc/apt/sources.list, /etc/apt/sources.list.d/) to take $1 entries from"
}

# The Windows dependencies are built from Debian's own source packages, which apt finds only
# with deb-src entries for the same archives and suites as the binary packages. They follow the
# machine's own sources, so a machine behind a local mirror fetches the sources from it too.
# Writes the entries when they differ from what the file holds (also one from an older version
# of this script), and then asks for an apt-get update.
add_deb_src() {
  local src_list=/etc/apt/sources.list.d/nimbora-deb-src.sources entries
  entries=$(machine_debian_entries deb-src)
  if [ -z "$entries" ]; then
    # The machine's own deb-src entries cover all its Debian archives.
    rm -f "$src_list"
    return 0
  fi
  entries="# Written by scripts/install-deps.sh from this machine's Debian sources.
$entries"
  if [ "$(cat "$src_list" 2>/dev/null)" != "$entries" ]; then
    printf '%s\n' "$entries" >"$src_list.tmp"
    mv "$src_list.tmp" "$src_list"
    need_update=true
  fi
}

[ $# -gt 0 ] || fail "name the groups to install: $all_groups"
if [ "$1" = --debian-sources ]; then
  machine_debian_entries deb
  exit 0
fi
packages=()
for group in "$@"; do
  case $group in
    build) packages+=("${group_build[@]}") ;;
    screenshot) packages+=("${group_screenshot[@]}") ;;
    windows) packages+=("${group_windows[@]}") ;;
    sanitizers) packages+=("${group_sanitizers[@]}") ;;
    packaging) packages+=("${group_packaging[@]}") ;;
    *) fail "unknown group \"$group\" (groups: $all_groups)" ;;
  esac
done

need_update=false
case " $* " in
  *" windows "*) add_deb_src ;;
esac

mapfile -t installed < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$NF == "installed" && $(NF - 1) == "ok" {print $1}')
declare -A have
for p in "${installed[@]}"; do have[$p]=1; done
missing=()
for p in "${packages[@]}"; do
  if [ -z "${have[$p]:-}" ]; then
    missing+=("$p")
    have[$p]=1
  fi
done
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ] || [ "$need_update" = true ]; then apt-get update; fi
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
