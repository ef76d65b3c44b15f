# The sample house exported from Ruby, from the open model and from its file, under the
# three part strategies: every package is a sound zip whose JSON parses, and holds what
# the model file says it must (see house_oracle.rb). An asynchronous export shows its
# stages in order, and the thumbnail shows the model.
require_relative "export_helper"

class TestExportHouse < Minitest::Test
  include ExportHelper

  def test_every_strategy_from_the_open_model_and_from_the_file
    [0, 1, 2].each do |strategy|
      open_path = File.join(@tmp, "open_#{strategy}.zizodo")
      HostCallRecorder.calls.clear
      assert MeshConverter.export_zizodo(settings(open_path, strategy: strategy)), "open model, strategy #{strategy}"
      assert_equal 1, HostCallRecorder.names.count(:save_thumbnail), "one thumbnail for the open model"
      assert_package_matches(open_path, strategy, from_file: false)

      file_path = File.join(@tmp, "file_#{strategy}.zizodo")
      HostCallRecorder.calls.clear
      assert MeshConverter.export_zizodo(HOUSE, settings(file_path, strategy: strategy)), "file, strategy #{strategy}"
      assert_empty HostCallRecorder.names, "a file export asks the open model for nothing"
      assert_package_matches(file_path, strategy, from_file: true)
    end
    assert_equal [], work_folders, "every work folder is gone"
    assert Dir.exist?(work_root), "the folder of the work folders stays"
    assert_equal 0, ExportProbe.live_sessions
    assert_empty ExportProbe.violations
    assert_equal "", MeshConverter.get_export_progress.stage
  end

  def test_asynchronous_export_shows_the_stages_in_order
    path = File.join(@tmp, "async.zizodo")
    MeshConverter.on_tick  # what earlier exports of this process posted
    OrvexScripts.clear_calls
    readings = run_async(settings(path, strategy: 1, json: true))
    timed = lambda do
      OrvexScripts.calls_to("OrvexMessage", "orvex_puts").filter_map do |text, _|
        text[/\A(Export.*): Cost time : \d+\.\d{6} s\.\z/, 1]
      end
    end
    # The export's own total is logged as its task ends, which may come a tick after the
    # progress has cleared; later ticks deliver it.
    tick_until(-> { "no total of the export in #{timed.call.inspect}" }) { timed.call.include?("Export") }

    stages = readings.map(&:first).chunk_while { |a, b| a == b }.map(&:first)
    positions = stages.map { |s| PACKAGE_STAGES.index(s) }
    refute_includes positions, nil, "only the pipeline's stage texts: #{stages.inspect}"
    assert_equal positions.sort.uniq, positions, "stages in the pipeline's order, each once: #{stages.inspect}"
    assert_equal "", stages.last
    # These wait for the main thread's tick, so a reader that ticks always sees them.
    ["Preparing", "Collect Data", "Build orvexa file"].each { |s| assert_includes stages, s }

    oracle = HouseOracle.new(HOUSE, @model)
    parts = oracle.parts(1).size
    # The last reading of a stage, once its counters are set.
    last = readings.group_by(&:first).transform_values(&:last)
    assert_equal [oracle.definition_count] * 2, last["Collect Data"][1, 2], "Collect Data counts every definition"
    assert_equal parts, last["Build orvexa file"][2], "the part saves count the parts"

    # Every timed step reached the scripts' log, in the pipeline's order.
    timers = timed.call
    assert_equal ["Export - Build global merge mapping", "Export - Build part mapping", "Export - Pre work",
                  "Export - Convert to MS Data", "Export - Build scenes", "Export - Scenes to ZizodO",
                  "Export - Build Additional Json", "Export - End and clear", "Export"], timers

    assert_package_matches(path, 1, from_file: false)
    assert File.exist?(File.join(@tmp, "async.json")), "the side JSON"
    assert_equal [], work_folders
  end

  def test_thumbnail_shows_the_model
    single = File.join(@tmp, "single.zizodo")
    multi = File.join(@tmp, "multi.zizodo")
    assert MeshConverter.export_zizodo(settings(single))
    assert MeshConverter.export_zizodo(settings(multi, strategy: 1))
    thumbnail = summary(single)["thumbnail"]
    refute_nil thumbnail
    [[single, thumbnail], [multi, "icon.png"]].each do |path, entry|
      width, height, colours = decode_png(read_entry(path, entry))
      assert_operator width * height, :>, 0, entry
      assert_operator colours, :>, 1, "#{entry} of #{path} is not one flat colour"
    end
  end
end
