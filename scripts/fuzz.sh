#!/usr/bin/env bash
# Builds every libFuzzer target with clang (AddressSanitizer and UndefinedBehaviorSanitizer on)
# and runs each for SECONDS from its seed corpus in fuzz/corpus. Exits non-zero if any target
# crashed; the crashing input is kept in <build>/crashes.
# Usage: scripts/fuzz.sh [SECONDS]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${BUILD_DIR:-build}-fuzz
targets=(target_list status_api store_time device_key metrics_batch dns_query)

./scripts/install-deps.sh build sanitizers
BUILD_TARGETS="${targets[*]/#/fuzz_}" ./scripts/build.sh "$build" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DNIMBORA_FUZZ=ON

mkdir -p "$build/crashes"
failed=()
for t in "${targets[@]}"; do
  # New inputs go to a corpus in the build folder, so the seeds in the checkout stay as they are.
  work="$build/corpus/$t"
  mkdir -p "$work"
  echo "fuzz: $t for ${seconds}s"
  if ! "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$t-" "$work" "fuzz/corpus/$t" >"$build/fuzz-$t.log" 2>&1; then
    failed+=("$t")
    tail -n 60 "$build/fuzz-$t.log"
  fi
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec)|cov:' "$build/fuzz-$t.log" |
    tail -n 3 || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: crashes in ${failed[*]}; inputs in $build/crashes" >&2
  exit 1
fi
echo "fuzz: no crashes"
