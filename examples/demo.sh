#!/usr/bin/env bash
# The main job: export the sample models through Ruby (Kestrune, the host's Ruby API and
# the extension's scripts) to a single and a multi-part package each, showing the stages,
# then read every package back with the plug-in's reader.
#   examples/demo.sh [BUILD_FOLDER]   (default build/default; output in BUILD_FOLDER/demo_output)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
output="$build/demo_output"
# Each model is exported in turn; add a model file here to show it as well. The IFC house
# is an architect's building as another tool wrote it (Debian's assimp-testmodels).
models=(examples/models/house.json "${ORVEX_ASSIMP_MODELS:-/usr/share/assimp/models}/IFC/AC14-FZK-Haus.ifc")

echo "Output folder: $output"
ruby -I "$build/ruby_ext" -I standins/scripts examples/export_demo.rb \
  "$output" "$build/standins/plugin/orvex_package_summary" "${models[@]}"
