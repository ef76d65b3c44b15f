#!/usr/bin/env bash
# The main job until the package export exists: every benchmark program in a short
# run, each printing its figures as ratios to a baseline measured in the same run.
set -euo pipefail
build=${1:-build/default}
shopt -s nullglob
ran=0
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --short
  ran=1
done
[ "$ran" = 1 ] || { echo "no benchmark programs found under $build/bench" >&2; exit 1; }
