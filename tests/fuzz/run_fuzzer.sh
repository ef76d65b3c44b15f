#!/usr/bin/env bash
# Runs one fuzzer for a bounded time from its seeds and its kept regression inputs.
# Any crash, sanitizer report, leak, or allocation beyond the limit fails the run; the
# input that caused it is left under <fuzz build dir>/artifacts/<target>/.
#   run_fuzzer.sh <fuzz build dir> <target> <seconds> <regression dir> [<malloc limit in MB>]
set -euo pipefail
build="$1" target="$2" seconds="$3" regressions="$4" malloc_limit="${5:-32}"
corpus="$build/corpus/$target"
artifacts="$build/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
dirs=("$corpus" "$build/seeds/$target")
if [ -d "$regressions/$target" ]; then dirs+=("$regressions/$target"); fi
# Allocations are bounded well below what a few kilobytes of input could justify
# growing to: the readers size nothing from a count the input does not back. Readers of
# compressed input take a larger bound, what their input inflates to.
exec "$build/fuzz_$target" -max_total_time="$seconds" -max_len=65536 -timeout=20 \
     -rss_limit_mb=2048 -malloc_limit_mb="$malloc_limit" -print_final_stats=1 \
     -artifact_prefix="$artifacts/" "${dirs[@]}"
