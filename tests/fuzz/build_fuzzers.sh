#!/usr/bin/env bash
# Configures and builds the libFuzzer targets with clang, then writes their seeds.
#   build_fuzzers.sh <fuzz build dir> <target>...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
shift
targets="$(IFS=';'; echo "$*")"
cmake -S "$here/harness" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=None -DCMAKE_UNITY_BUILD=ON "-DORVEX_FUZZ_TARGETS=$targets" >/dev/null
cmake --build "$build" -j "${ORVEX_FUZZ_JOBS:-3}"
rm -rf "$build/seeds"
"$build/ms_fuzz_seed_writer" "$build/seeds"
