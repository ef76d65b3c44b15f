#!/usr/bin/env bash
# The main job until the package export exists: every benchmark program in a short
# run, each printing its figures as ratios to a baseline measured in the same run.
set -euo pipefail
build=${1:-build/default}
ran=0
# Each component's benchmarks build in their own folder under bench/.
while IFS= read -r b; do
  echo "== $(basename "$b")"
  "$b" --short </dev/null
  ran=1
done < <(find "$build/bench" -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort)
[ "$ran" = 1 ] || { echo "no benchmark programs found under $build/bench" >&2; exit 1; }
