# The demo's Ruby part, run as `make demo` runs it: both packages are written, the stages
# are shown as they pass, the summaries are printed, and each thumbnail shows the house.
require_relative "export_helper"
require "rbconfig"

class TestDemo < Minitest::Test
  include ExportHelper

  def test_demo_exports_the_house_and_shows_its_thumbnails
    output = File.join(@tmp, "demo output")
    includes = $LOAD_PATH.flat_map { |d| ["-I", d] }
    # An interpreter that loads the extensions: it keeps this one's environment.
    out, ok = sh(RbConfig.ruby, *includes, ENV.fetch("ORVEX_DEMO_SCRIPT"), output, SUMMARY_TOOL, HOUSE, env: {})
    assert ok, out
    %w[single parts].each do |kind|
      package = File.join(output, "house_#{kind}.zizodo")
      assert File.exist?(package), out
      assert File.exist?(File.join(output, "house_#{kind}.json")), "side JSON of #{kind}"
      assert_includes out, "#{package}\n"
      thumbnail = File.join(output, "house_#{kind}_thumbnail.png")
      assert_includes out, "thumbnail  #{thumbnail}"
      _, _, colours = decode_png(File.binread(thumbnail))
      assert_operator colours, :>, 1, "the #{kind} thumbnail is not one flat colour"
    end
    ["Preparing", "Collect Data", "Build orvexa file"].each { |stage| assert_match(/^   #{stage} +\d+\/\d+$/, out) }
    assert_match(/^   bounds     \(.*\) to \(.*\) m$/, out)
    assert_manifests_name_only_their_own_files(output)
  end

  private

  # Every manifest in every package the demo wrote (a multi-part package holds one per
  # part) names its texture files where that package holds them: the export's work folder
  # is gone once it has finished, and a package is read on other machines.
  def assert_manifests_name_only_their_own_files(output)
    script = <<~PY
      import json, posixpath, re, sys, zipfile
      found = []
      for path in sys.argv[1:]:
          with zipfile.ZipFile(path) as z:
              names = set(z.namelist())
              for manifest in (n for n in names if n == "manifest.json" or n.endswith("/manifest.json")):
                  folder = posixpath.dirname(manifest)
                  m = json.loads(z.read(manifest).decode("utf-8"))
                  for mat in m["materials"]:
                      named = [p["value"] for p in mat["properties"] if p["key"].endswith("_map")]
                      named += re.findall(r"<Filepath>(.*?)</Filepath>", mat.get("xml", ""))
                      for t in mat["textures"]:
                          named += [t["source"]] + ([t["entry"]] if t["entry"] else [])
                      for n in named:
                          found.append([path, manifest, mat["name"], n, posixpath.join(folder, n) in names])
      print(json.dumps(found))
    PY
    packages = Dir.glob(File.join(output, "*.zizodo"))
    refute_empty packages
    out, ok = sh(PYTHON, "-c", script, *packages)
    assert ok, out
    named = JSON.parse(out)
    refute_empty named, "the house's packages carry its textures"
    named.each do |package, manifest, material, file, inside|
      assert inside, "#{File.basename(package)} #{manifest}: #{material} names #{file}, which the package does not hold"
    end
  end
end
