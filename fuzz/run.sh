#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time from its corpus.
#   fuzz/run.sh            30 s per target (what CI runs)
#   fuzz/run.sh 600        ten minutes per target
#   fuzz/run.sh 60 reply   one target
# Findings are written to build/fuzz/findings/; new inputs stay in a copy of
# the corpus under build/fuzz/work/, the committed corpus is not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
targets=("${@:-parser initfile reply frame gateway_config modbus_request mqtt_payload}")
# shellcheck disable=SC2206
targets=(${targets[*]})
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/findings
status=0
for t in "${targets[@]}"; do
  work="build/fuzz/work/$t"
  rm -rf "$work" && mkdir -p "$work" && cp fuzz/corpus/"$t"/* "$work"/
  echo "== fuzz_$t for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1 \
      build/fuzz/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix=build/fuzz/findings/"$t"- -print_final_stats=1 "$work" 2>build/fuzz/"$t".log; then
    echo "fuzz_$t FAILED:"; tail -n 40 build/fuzz/"$t".log; status=1
  else
    grep -E "stat::number_of_executed_units|Done" build/fuzz/"$t".log | tail -n 2
  fi
done
exit $status
