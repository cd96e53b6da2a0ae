#!/usr/bin/env bash
# Side by side, run by a developer by hand (README "Benchmarks"): one check round of the agent
# (nimbora-bench-round) against Prometheus' blackbox exporter (driven through /probe, 1,000
# requests in flight), fping for ICMP, and the floor (nimbora-bench-floor: the same checks with
# bare system calls), over the same loopback targets. Per kind and size: CPU per check and per
# unit of work (connect attempt, request, query, echo), the work each tool did per check as
# counted, peak RSS, lost checks and the ratios; the medians of the runs, which are interleaved.
#
# Usage (as root: ICMP and DNS on port 53): bench/compare.sh [--quick]
#   --quick: one run at 1,000 targets instead of three at 1,000 and 10,000, and at 100,000 for
#   the kinds that need no descriptor per target in a peer (DNS, ICMP).
# Installs the peers, builds the benchmark programs into $BUILD_DIR (default build), then
# measures inside a network namespace of its own, where only loopback exists. The last line is
# one JSON object with the table's figures.
set -euo pipefail
self=$(readlink -f "$0")
cd "$(dirname "$self")/.."
build=${BUILD_DIR:-build}
quick=false
case "${1:-}" in
  --quick) quick=true ;;
  "") ;;
  *) echo "usage: bench/compare.sh [--quick]" >&2; exit 2 ;;
esac
if [ "$(id -u)" != 0 ]; then
  echo "compare.sh: run as root (raw ICMP sockets, DNS on port 53, a network namespace)" >&2
  exit 1
fi

if [ -z "${NIMBORA_COMPARE_INSIDE:-}" ]; then
  need=()
  command -v fping >/dev/null || need+=(fping)
  command -v prometheus-blackbox-exporter >/dev/null || need+=(prometheus-blackbox-exporter)
  command -v jq >/dev/null || need+=(jq)
  [ -x /usr/bin/time ] || need+=(time)
  if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
  fi
  BUILD_TARGETS="nimbora-bench-round nimbora-bench-compare-peers nimbora-bench-exporter-driver
                 nimbora-bench-floor" ./scripts/build.sh "$build"
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec unshare -n env NIMBORA_COMPARE_INSIDE=1 sh -c 'ip link set lo up && exec "$0" "$@"' \
    "$self" "$@"
fi

# Enough descriptors for the servers and their accepted connections in one process, and for the
# agent's socket per check at the largest size.
ulimit -n "$(cat /proc/sys/fs/nr_open)" 2>/dev/null || ulimit -n "$(ulimit -Hn)"

bin=$build/bench
work=$(mktemp -d /tmp/nimbora-compare-XXXXXX)
exporter_address=127.0.0.1:9115
runs=3
sizes="1000 10000"
large=100000
if $quick; then
  runs=1
  sizes=1000
  large=""
fi
cases="tcp-open tcp-refused http-200 dns icmp"
ticks=$(getconf CLK_TCK)
peers_pid=""
exporter_pid=""
cleanup() {
  for pid in $exporter_pid $peers_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

cat >"$work/blackbox.yml" <<'EOF'
modules:
  tcp_connect:
    prober: tcp
    timeout: 10s
    tcp: {preferred_ip_protocol: ip4}
  http_2xx:
    prober: http
    timeout: 10s
    http: {preferred_ip_protocol: ip4}
  icmp:
    prober: icmp
    timeout: 10s
    icmp: {preferred_ip_protocol: ip4}
  dns:
    prober: dns
    timeout: 10s
    dns:
      preferred_ip_protocol: ip4
      transport_protocol: udp
      query_name: h0.up.bench.test
      query_type: A
      valid_rcodes: [NOERROR]
EOF

module_of() {
  case $1 in
    tcp-*) echo tcp_connect ;;
    http-200) echo http_2xx ;;
    *) echo "$1" ;;
  esac
}

# One line per measurement:
#   case N tool cpu_us_per_check cpu_without_store rss_mb lost work_per_check
results=$work/results.tsv
: >"$results"

fail() {
  echo "compare.sh: $*" >&2
  echo "logs: $work" >&2
  exit 1
}

wait_for() { # what, test command...
  local what=$1
  shift
  for _ in $(seq 300); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  fail "$what did not start"
}

proc_cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
exporter_listens() { (exec 3<>"/dev/tcp/${exporter_address%:*}/${exporter_address#*:}") 2>/dev/null; }

# A counter of this namespace's kernel (/proc/net/snmp), e.g. "Icmp InEchos": nothing else runs
# in the namespace, so its growth over one tool's run is that tool's work.
kernel_count() { # group field
  awk -v group="$1:" -v field="$2" '
    $1 == group && !named { for (i = 2; i <= NF; i++) column[$i] = i; named = 1; next }
    $1 == group { print $column[field] }' /proc/net/snmp
}

# What the loopback servers have served so far (their "served:" line, asked for with SIGUSR1),
# read until it stops growing: the servers may still be taking connections a checker has made.
served_lines() { grep -c '^served:' "$work/$tag.peers" || true; }
served_since() { [ "$(served_lines)" -gt "$1" ]; }
served_count() { # field of "served: A TCP accepts, H HTTP requests, D DNS queries, E accept errors"
  local previous="" now lines
  while :; do
    lines=$(served_lines)
    kill -USR1 "$peers_pid"
    wait_for "the servers' count" served_since "$lines"
    now=$(grep '^served:' "$work/$tag.peers" | tail -n 1 | awk -v f="$1" '{print $f}')
    [ "$now" = "$previous" ] && break
    previous=$now
    sleep 0.1
  done
  echo "$now"
}

# The unit of work each kind is counted in, and where the count comes from: the servers for what
# reaches them, the kernel for refused connects (a SYN answered by a reset) and for echoes (the
# kernel answers them).
work_count() { # case
  case $1 in
    tcp-open) served_count 2 ;;
    tcp-refused) kernel_count Tcp AttemptFails ;;
    http-200) served_count 5 ;;
    dns) served_count 8 ;;
    icmp) kernel_count Icmp InEchos ;;
  esac
}

# Records one measurement, with the work per check counted since the tool started.
record() { # case N tool cpu nostore rss lost work_count_before
  local after
  after=$(work_count "$1")
  echo "$1 $2 $3 $4 $5 $6 $7 $(awk -v d="$((after - $8))" -v n="$2" 'BEGIN {print d / n}')" \
    >>"$results"
}

# Ours and the floor, which print their own figures, the last line as JSON. `nostore` is the jq
# expression of the CPU per check without a store.
measure_self_reporting() { # case N tag tool nostore program args...
  local c=$1 n=$2 out=$work/$3.$4 tool=$4 nostore=$5 before
  shift 5
  before=$(work_count "$c")
  "$@" >"$out" 2>&1 || true
  tail -n 1 "$out" | jq -e .cpu_us_per_check >/dev/null 2>&1 || fail "$tool failed ($out)"
  # shellcheck disable=SC2046 # four numbers
  record "$c" "$n" "$tool" $(tail -n 1 "$out" |
    jq -r '"\(.cpu_us_per_check) \('"$nostore"') \(.peak_rss_mb) \(.lost)"') "$before"
}

measure_exporter() { # case N list tag
  local out=$work/$4.exporter expect=1 before after rss cpu
  [ "$1" = tcp-refused ] && expect=0
  prometheus-blackbox-exporter --config.file="$work/blackbox.yml" \
    --web.listen-address="$exporter_address" --log.level=error >"$out.log" 2>&1 &
  exporter_pid=$!
  wait_for "the blackbox exporter" exporter_listens
  local work_before
  work_before=$(work_count "$1")
  before=$(proc_cpu_ticks "$exporter_pid")
  "$bin/nimbora-bench-exporter-driver" --exporter "$exporter_address" --module "$(module_of "$1")" \
    --list "$3" --expect "$expect" --in-flight 1000 >"$out" 2>&1 || fail "exporter driver failed ($out)"
  after=$(proc_cpu_ticks "$exporter_pid")
  rss=$(awk '/^VmHWM:/ {print $2 / 1024}' "/proc/$exporter_pid/status")
  cpu=$(awk -v t="$((after - before))" -v hz="$ticks" -v n="$2" 'BEGIN {print t * 1e6 / hz / n}')
  record "$1" "$2" exporter "$cpu" "$cpu" "$rss" "$(tail -n 1 "$out" | jq -r .lost)" "$work_before"
  kill "$exporter_pid"
  wait "$exporter_pid" 2>/dev/null || true
  exporter_pid=""
}

measure_fping() { # case N list tag
  local out=$work/$4.fping before lost cpu rss
  before=$(work_count "$1")
  # Three echoes per target like the agent's check, 1 s apart to one target (fping's default
  # period) and no pause between targets (-i 0, its shortest interval, allowed to root).
  local status=0
  /usr/bin/time -f "%U %S %M" -o "$out.time" fping -C 3 -i 0 -q -f "$3" >"$out" 2>"$out.err" ||
    status=$?
  # 1 is "some targets unreachable"; above it fping did not run the checks (past 65,535 targets
  # with three echoes each it runs out of sequence numbers), so the row has no fping figures.
  if [ "$status" -gt 1 ]; then
    echo "fping could not run at $2 targets: $(head -n 1 "$out.err")" >&2
    return
  fi
  # "address : 0.04 - 0.03": down, as for the agent, when more than half the echoes are lost.
  lost=$(awk -v n="$2" '$2 == ":" { up = 0; for (i = 3; i <= NF; i++) up += $i != "-"; seen++
                                     lost += up * 2 <= NF - 2 }
                        END { print lost + n - seen }' "$out.err")
  read -r cpu rss < <(awk -v n="$2" '{print ($1 + $2) * 1e6 / n, $3 / 1024}' "$out.time")
  record "$1" "$2" fping "$cpu" "$cpu" "$rss" "$lost" "$before"
}

for run in $(seq "$runs"); do
  for n in $sizes $large; do
    for c in $cases; do
      # Past 10,000 only what needs no descriptor per target in the servers or the floor.
      [ "$n" = "$large" ] && [ "$c" != dns ] && [ "$c" != icmp ] && continue
      tag=$c-$n-$run
      list=$work/$tag.targets
      echo "run $run of $runs: $c, $n targets" >&2
      "$bin/nimbora-bench-compare-peers" --case "$c" --targets "$n" --list "$list" \
        >"$work/$tag.peers" 2>&1 &
      peers_pid=$!
      wait_for "the loopback servers" grep -q '^ready$' "$work/$tag.peers"
      measure_self_reporting "$c" "$n" "$tag" ours '.cpu_us_per_check - .store_cpu_us_per_check' \
        "$bin/nimbora-bench-round" --case "$c" --list "$list"
      measure_exporter "$c" "$n" "$list" "$tag"
      [ "$c" = icmp ] && measure_fping "$c" "$n" "$list" "$tag"
      measure_self_reporting "$c" "$n" "$tag" floor .cpu_us_per_check \
        "$bin/nimbora-bench-floor" --case "$c" --list "$list"
      kill "$peers_pid"
      wait "$peers_pid" || fail "loopback servers failed ($work/$tag.peers)"
      peers_pid=""
    done
  done
done

# The tables: medians over the runs; lost checks summed over them. The JSON goes last.
echo
awk -v runs="$runs" -v json="$work/medians.json" '
  function median(key,   n, i, j, t, v) {
    n = split(vals[key], v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
      t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
    }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function add(key, value) { vals[key] = (key in vals ? vals[key] " " : "") value }
  function has(k, who) { return (k " " who) in ran }
  function med(k, who, what) { return median(k " " who " " what) }
  function num(k, who, what, f) { return has(k, who) ? sprintf(f, med(k, who, what)) : "-" }
  function per_unit(k, who, what) {
    if (!has(k, who) || med(k, who, "work") <= 0) return "-"
    return sprintf("%.1f", med(k, who, what) / med(k, who, "work"))
  }
  function ratio(k, a, what_a, b, what_b) {
    if (!has(k, a) || !has(k, b) || med(k, b, what_b) <= 0) return "-"
    return sprintf("%.1fx", med(k, a, what_a) / med(k, b, what_b))
  }
  function four(k, what, f,   s, i) {
    for (i = 1; i <= 4; i++) s = s (i > 1 ? "/" : "") num(k, tool[i], what, f)
    return s
  }
  function lost4(k,   s, i) {
    for (i = 1; i <= 4; i++) s = s (i > 1 ? "/" : "") (has(k, tool[i]) ? lost[k " " tool[i]] : "-")
    return s
  }
  function jnum(k, who, what) { return has(k, who) ? sprintf("%.2f", med(k, who, what)) : "null" }
  function jobj(k, what,   s, i) {
    for (i = 1; i <= 4; i++)
      s = s (i > 1 ? ", " : "") "\"" tool[i] "\": " \
        (what == "lost" ? (has(k, tool[i]) ? lost[k " " tool[i]] : "null") : jnum(k, tool[i], what))
    return "{" s "}"
  }
  BEGIN {
    split("ours exporter fping floor", tool, " ")
    unit["tcp-open"] = "connect"; unit["tcp-refused"] = "attempt"; unit["http-200"] = "request"
    unit["dns"] = "query"; unit["icmp"] = "echo"
  }
  {
    k = $1 " " $2
    if (!(k in seen)) { seen[k] = 1; order[++rows] = k }
    add(k " " $3 " cpu", $4); add(k " " $3 " nostore", $5); add(k " " $3 " rss", $6)
    add(k " " $3 " work", $8)
    lost[k " " $3] += $7; ran[k " " $3] = 1
  }
  END {
    printf "CPU us per check (median) and the work each tool did per check, as counted\n"
    printf "%-11s %6s | %8s %8s %8s %8s %8s | %-27s | %-15s | %10s %10s %10s\n", "kind", "N",
      "ours", "ours-db", "exporter", "fping", "floor", "work o/e/f/F (unit)", "lost o/e/f/F",
      "ours/floor", "exp/ours", "fping/o-db"
    for (r = 1; r <= rows; r++) {
      k = order[r]; split(k, f, " ")
      printf "%-11s %6s | %8s %8s %8s %8s %8s | %-27s | %-15s | %10s %10s %10s\n", f[1], f[2],
        num(k, "ours", "cpu", "%.1f"), num(k, "ours", "nostore", "%.1f"),
        num(k, "exporter", "cpu", "%.1f"), num(k, "fping", "cpu", "%.1f"),
        num(k, "floor", "cpu", "%.1f"), four(k, "work", "%.2f") " (" unit[f[1]] ")", lost4(k),
        ratio(k, "ours", "cpu", "floor", "cpu"), ratio(k, "exporter", "cpu", "ours", "cpu"),
        ratio(k, "fping", "cpu", "ours", "nostore")
    }
    printf "\nCPU us per unit of work (median CPU per check / median work per check) and peak RSS\n"
    printf "%-11s %6s %-8s | %8s %8s %8s %8s %8s | %-25s | %10s\n", "kind", "N", "unit",
      "ours", "ours-db", "exporter", "fping", "floor", "peak RSS MB o/e/f/F", "o-db/floor"
    for (r = 1; r <= rows; r++) {
      k = order[r]; split(k, f, " ")
      printf "%-11s %6s %-8s | %8s %8s %8s %8s %8s | %-25s | %10s\n", f[1], f[2], unit[f[1]],
        per_unit(k, "ours", "cpu"), per_unit(k, "ours", "nostore"),
        per_unit(k, "exporter", "cpu"), per_unit(k, "fping", "cpu"), per_unit(k, "floor", "cpu"),
        four(k, "rss", "%.1f"), ratio(k, "ours", "nostore", "floor", "cpu")
    }
    printf "\n%d run(s) per row, interleaved (ours, exporter, fping, floor). ours-db: ours without\n", runs
    printf "the store thread (nobody else stores). floor: the same checks with bare system calls.\n"
    printf "work: counted by the servers (connects accepted, requests, queries) or by the kernel\n"
    printf "(refused connects, echoes). lost: checks without the expected result, over all runs.\n"

    printf "{\"rows\": [" >json
    for (r = 1; r <= rows; r++) {
      k = order[r]; split(k, f, " ")
      printf "%s{\"kind\": \"%s\", \"n\": %d, \"ours_us\": %s, \"ours_store_excluded_us\": %s, " \
        "\"exporter_us\": %s, \"fping_us\": %s, \"floor_us\": %s, \"work_per_check\": %s, " \
        "\"rss_mb\": %s, \"lost\": %s}", (r > 1 ? ", " : ""), f[1], f[2], jnum(k, "ours", "cpu"),
        jnum(k, "ours", "nostore"), jnum(k, "exporter", "cpu"), jnum(k, "fping", "cpu"),
        jnum(k, "floor", "cpu"), jobj(k, "work"), jobj(k, "rss"), jobj(k, "lost") >json
    }
    printf "]}\n" >json
  }' "$results"
echo "Raw figures and logs: $work"
echo "Reproduce: as root, bench/compare.sh$($quick && echo " --quick") (from a checkout at $(git rev-parse --short HEAD 2>/dev/null || echo '?'))"
cat "$work/medians.json"
