# The demo's Ruby part, run as `make demo` runs it: both packages are written, the stages
# are shown as they pass, the summaries are printed, and each thumbnail shows the house.
require_relative "export_helper"
require "rbconfig"

class TestDemo < Minitest::Test
  include ExportHelper

  def test_demo_exports_the_house_and_shows_its_thumbnails
    output = File.join(@tmp, "demo output")
    includes = $LOAD_PATH.flat_map { |d| ["-I", d] }
    out, ok = sh(RbConfig.ruby, *includes, ENV.fetch("ORVEX_DEMO_SCRIPT"), output, SUMMARY_TOOL, HOUSE)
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
  end
end
