#!/usr/bin/env bash
# Side by side: one check round of the agent (nimbora-bench-round) against Prometheus' blackbox
# exporter (driven through /probe, 1,000 requests in flight) and, for ICMP, fping, over the same
# loopback targets. Per kind and size: CPU per check, peak RSS, lost replies (checks without the
# expected result) and our ratio to each peer; the medians of the runs, which are interleaved.
#
# Usage (as root: ICMP and DNS on port 53): bench/compare.sh [--quick]
#   --quick: one run at 1,000 targets instead of three at 1,000 and 10,000.
# Installs the peers, builds the benchmark programs into $BUILD_DIR (default build), then
# measures inside a network namespace of its own, where only loopback exists.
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
  BUILD_TARGETS="nimbora-bench-round nimbora-bench-compare-peers nimbora-bench-exporter-driver" \
    ./scripts/build.sh "$build"
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec unshare -n env NIMBORA_COMPARE_INSIDE=1 sh -c 'ip link set lo up && exec "$0" "$@"' \
    "$self" "$@"
fi

# Enough descriptors for 10,000 servers and their accepted connections in one process.
ulimit -n "$(ulimit -Hn)"
ulimit -n 200000 2>/dev/null || true

bin=$build/bench
work=$(mktemp -d /tmp/nimbora-compare-XXXXXX)
exporter_address=127.0.0.1:9115
runs=3
sizes="1000 10000"
if $quick; then
  runs=1
  sizes=1000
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

# One line per measurement: case N checker cpu_us_per_check cpu_without_store rss_mb lost
results=$work/results.tsv
: >"$results"
record() { echo "$*" >>"$results"; }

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

measure_ours() { # case N list tag
  local out=$work/$4.ours
  "$bin/nimbora-bench-round" --case "$1" --list "$3" >"$out" 2>&1 || true
  tail -n 1 "$out" | jq -e .cpu_us_per_check >/dev/null 2>&1 || fail "round benchmark failed ($out)"
  record "$1 $2 ours $(tail -n 1 "$out" | jq -r '"\(.cpu_us_per_check) \(.cpu_us_per_check - .store_cpu_us_per_check) \(.peak_rss_mb) \(.lost)"')"
}

measure_exporter() { # case N list tag
  local out=$work/$4.exporter expect=1 before after rss
  [ "$1" = tcp-refused ] && expect=0
  prometheus-blackbox-exporter --config.file="$work/blackbox.yml" \
    --web.listen-address="$exporter_address" --log.level=error >"$out.log" 2>&1 &
  exporter_pid=$!
  wait_for "the blackbox exporter" exporter_listens
  before=$(proc_cpu_ticks "$exporter_pid")
  "$bin/nimbora-bench-exporter-driver" --exporter "$exporter_address" --module "$(module_of "$1")" \
    --list "$3" --expect "$expect" --in-flight 1000 >"$out" 2>&1 || fail "exporter driver failed ($out)"
  after=$(proc_cpu_ticks "$exporter_pid")
  rss=$(awk '/^VmHWM:/ {print $2 / 1024}' "/proc/$exporter_pid/status")
  kill "$exporter_pid"
  wait "$exporter_pid" 2>/dev/null || true
  exporter_pid=""
  local cpu
  cpu=$(awk -v t="$((after - before))" -v hz="$ticks" -v n="$2" 'BEGIN {print t * 1e6 / hz / n}')
  record "$1 $2 exporter $cpu $cpu $rss $(tail -n 1 "$out" | jq -r .lost)"
}

measure_fping() { # case N list tag
  local out=$work/$4.fping
  # One packet at a time, 1 ms apart (fping's shortest interval); unreachable targets are listed.
  /usr/bin/time -f "%U %S %M" -o "$out.time" fping -u -i 1 -f "$3" >"$out" 2>"$out.err" || true
  local lost cpu rss
  lost=$(grep -c . "$out" || true)
  read -r cpu rss < <(awk -v n="$2" '{print ($1 + $2) * 1e6 / n, $3 / 1024}' "$out.time")
  record "$1 $2 fping $cpu $cpu $rss $lost"
}

for run in $(seq "$runs"); do
  for n in $sizes; do
    for c in $cases; do
      tag=$c-$n-$run
      list=$work/$tag.targets
      echo "run $run of $runs: $c, $n targets" >&2
      "$bin/nimbora-bench-compare-peers" --case "$c" --targets "$n" --list "$list" \
        >"$work/$tag.peers" 2>&1 &
      peers_pid=$!
      wait_for "the loopback servers" grep -q '^ready$' "$work/$tag.peers"
      measure_ours "$c" "$n" "$list" "$tag"
      measure_exporter "$c" "$n" "$list" "$tag"
      [ "$c" = icmp ] && measure_fping "$c" "$n" "$list" "$tag"
      kill "$peers_pid"
      wait "$peers_pid" || fail "loopback servers failed ($work/$tag.peers)"
      peers_pid=""
    done
  done
done

# The table: medians over the runs; lost replies summed over them.
echo
awk -v runs="$runs" '
  function median(key,   n, i, j, t, v) {
    n = split(vals[key], v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
      t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
    }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function add(key, value) { vals[key] = (key in vals ? vals[key] " " : "") value }
  {
    k = $1 " " $2
    if (!(k in seen)) { seen[k] = 1; order[++rows] = k }
    add(k " " $3 " cpu", $4); add(k " " $3 " nostore", $5); add(k " " $3 " rss", $6)
    lost[k " " $3] += $7; has[k " " $3] = 1
  }
  function fmt_or_dash(k, who, what) { return (k " " who) in has ? sprintf("%.1f", median(k " " who " " what)) : "-" }
  function ratio(a, b) { return b > 0 ? sprintf("%.1fx", a / b) : "-" }
  END {
    printf "%-11s %6s | %9s %9s %9s %9s | %7s %7s %7s | %-11s | %9s %9s %9s\n",
      "kind", "N", "ours", "ours-db", "exporter", "fping", "ours", "export", "fping",
      "lost o/e/f", "exp/ours", "fping/o-db", "RSS e/o"
    printf "%-11s %6s | %39s | %23s | %-11s | %s\n", "", "", "CPU us per check (median)",
      "peak RSS MB (median)", "", "ratios (medians)"
    for (r = 1; r <= rows; r++) {
      k = order[r]; split(k, f, " ")
      fp = (k " fping") in has
      printf "%-11s %6s | %9s %9s %9s %9s | %7s %7s %7s | %-11s | %9s %9s %9s\n", f[1], f[2],
        fmt_or_dash(k, "ours", "cpu"), fmt_or_dash(k, "ours", "nostore"),
        fmt_or_dash(k, "exporter", "cpu"), fmt_or_dash(k, "fping", "cpu"),
        fmt_or_dash(k, "ours", "rss"), fmt_or_dash(k, "exporter", "rss"), fmt_or_dash(k, "fping", "rss"),
        lost[k " ours"] "/" lost[k " exporter"] "/" (fp ? lost[k " fping"] : "-"),
        ratio(median(k " exporter cpu"), median(k " ours cpu")),
        fp ? ratio(median(k " fping cpu"), median(k " ours nostore")) : "-",
        ratio(median(k " exporter rss"), median(k " ours rss"))
    }
    printf "\n%d run(s) per row, interleaved (ours, exporter, fping). ours-db: ours without the store\n", runs
    printf "thread (the peers store nothing). lost: checks without the expected result, over all runs.\n"
  }' "$results"
echo "Raw figures and logs: $work"
echo "Reproduce: as root, bench/compare.sh$($quick && echo " --quick") (from a checkout at $(git rev-parse --short HEAD 2>/dev/null || echo '?'))"
