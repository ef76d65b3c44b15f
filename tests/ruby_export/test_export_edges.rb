# The export methods' edges as Ruby sees them: the scene text, what an export of a model
# file leaves alone, the selection range with an open group, the side JSON's name, and
# the failures, after each of which nothing is left behind and the open model is as it was.
require_relative "export_helper"
require_relative "../ruby/hostile_paths"

class TestExportEdges < Minitest::Test
  include ExportHelper
  include HostilePaths

  def root_entity(name)
    @model.entities.to_a.find { |e| e.respond_to?(:name) && e.name == name }
  end

  def open_table
    table = root_entity("Kitchen table")
    @model.active_path = [table]
    table
  end

  # What an export must leave as it found it.
  def host_state
    [(@model.active_path || []).map(&:entityID), @model.selection.to_a.map(&:entityID).sort]
  end

  def log_lines
    OrvexScripts.calls_to("OrvexMessage", "orvex_puts").map(&:first)
  end

  def test_scene_text_of_the_current_model
    assert MeshConverter.export_zizodo(settings(File.join(@tmp, "a.zizodo"))), "sets the current model"
    text = MeshConverter.get_scene_json_str
    assert_equal Encoding::ASCII_8BIT, text.encoding
    names = JSON.parse(text)["scenes"].map { |s| s["name"] }
    assert_equal JSON.parse(File.read(HOUSE))["scenes"].map { |s| s["name"] }, names
    refute_same text, MeshConverter.get_scene_json_str
    err = assert_raises(ArgumentError) { MeshConverter.get_scene_json_str(1) }
    assert_equal "wrong # of arguments(1 for 0)", err.message
  end

  def test_a_file_export_leaves_the_open_model_alone
    open_table
    before = host_state
    HostCallRecorder.calls.clear
    path = File.join(@tmp, "from_file.zizodo")
    assert MeshConverter.export_zizodo(HOUSE, settings(path, strategy: 0, range: 1))
    assert_empty HostCallRecorder.names, "no thumbnail, no selection snapshot, no active path change"
    assert_equal before, host_state
    assert_nil summary(path)["thumbnail"]
  end

  # With the selection range and an open group the model root's loose faces stay out; with
  # no open group the root's selected face (the floor) is all of the root that goes in.
  def test_selection_range_and_the_open_group
    selected = @model.selection.to_a
    [[1, true, nil], [1, false, { "Plaster" => 2 }], [0, true, :all]].each do |range, open, root|
      # Opening or closing a group clears the selection in the host; select again after.
      @model.active_path = nil
      open_table if open
      @model.selection.add(*selected)
      before = host_state
      HostCallRecorder.calls.clear
      path = File.join(@tmp, "range#{range}_#{open}.zizodo")
      assert MeshConverter.export_zizodo(settings(path, range: range)), [range, open].inspect
      assert_equal before, host_state, "active path and selection restored"
      assert_equal [nil, before[0].empty? ? nil : before[0]],
                   HostCallRecorder.calls.select { |c| c[0] == :active_path= }.map { |c| c[1]&.map(&:entityID) },
                   "the active path is cleared for the export and set back"
      node = summary(path)["nodes"].find { |n| n["path"] == "/0" }
      case root
      when nil then assert_nil node, "no root faces with range 1 and an open group"
      when :all then assert_equal %w[Brick Oak Plaster], node["triangles_per_material"].keys.sort
      else assert_equal root, node["triangles_per_material"]
      end
    end
  end

  def test_side_json_next_to_the_package
    [["house.zizodo", "house.json"], ["house.pkg", "house.pkg.json"], ["plain", "plain.json"]].each do |out, side|
      dir = File.join(@tmp, out.tr(".", "_"))
      FileUtils.mkdir_p(dir)
      assert MeshConverter.export_zizodo(settings(File.join(dir, out), json: true))
      assert_equal [out, side].sort, Dir.children(dir).sort, out
      doc, ok = sh(PYTHON, "-c", "import json, sys; print(json.dumps(json.load(open(sys.argv[1], encoding='utf-8'))))",
                   File.join(dir, side))
      assert ok, doc
      doc = JSON.parse(doc)
      assert_equal out, doc["zizodo_filename"]
      assert_equal 4, doc["scenes"].size
    end
    dir = File.join(@tmp, "without")
    FileUtils.mkdir_p(dir)
    assert MeshConverter.export_zizodo(settings(File.join(dir, "house.zizodo"), json: false))
    assert_equal ["house.zizodo"], Dir.children(dir)
    assert_equal [], work_folders
    assert Dir.exist?(work_root), "OrvexSyncExport stays"
  end

  # Every failure: false, nothing written in the output folder, no work folder, the open
  # model's active path and selection as before, no plug-in session, the empty stage.
  def test_failures_leave_nothing_behind
    open_table
    before = host_state
    out = File.join(@tmp, "out")
    FileUtils.mkdir_p(out)
    blocker = File.join(out, "blocker")
    File.write(blocker, "a file where a folder should be")
    garbage = File.join(@tmp, "garbage.json")
    File.write(garbage, "{ not a model")
    # A temporary directory whose name is not UTF-8, for the work folder.
    bad_tmp = File.join(@tmp.b, "\xFF\xFEtmp".b)
    FileUtils.mkdir_p(bad_tmp)
    with_tmpdir = lambda do |&call|
      ENV["TMPDIR"] = bad_tmp
      call.call
    ensure
      ENV["TMPDIR"] = @system_tmp
    end
    [
      ["unwritable output path, single package", -> { MeshConverter.export_zizodo(settings(File.join(blocker, "a.zizodo"))) }],
      ["unwritable output path, multi-part",
       -> { MeshConverter.export_zizodo(settings(File.join(blocker, "b.zizodo"), strategy: 1)) }],
      ["missing model file", -> { MeshConverter.export_zizodo(File.join(@tmp, "none.json"), settings(File.join(out, "c.zizodo"))) }],
      ["unloadable model file", -> { MeshConverter.export_zizodo(garbage, settings(File.join(out, "d.zizodo"))) }],
      ["strategy 7", -> { MeshConverter.export_zizodo(settings(File.join(out, "e.zizodo"), strategy: 7)) }],
      # A name the system would cut at the zero byte or could only write under another name.
      ["refused path: zero byte, single package",
       -> { MeshConverter.export_zizodo(settings(out + "/nul.zizodo\0.evil", json: true)) }],
      ["refused path: zero byte, multi-part",
       -> { MeshConverter.export_zizodo(settings(out + "/nul.zizodo\0.evil", strategy: 1, json: true)) }],
      ["refused path: zero byte, asynchronous",
       -> { MeshConverter.async_export_zizodo(settings(out + "/nul.zizodo\0.evil", json: true)) }],
      ["refused path: zero byte, from a file",
       -> { MeshConverter.export_zizodo(HOUSE, settings(out + "/nul.zizodo\0.evil", json: true)) }],
      ["refused path: not UTF-8, single package",
       -> { MeshConverter.export_zizodo(settings(out.b + "/\xFF\xFEhouse.zizodo".b, json: true)) }],
      ["refused path: not UTF-8, multi-part",
       -> { MeshConverter.export_zizodo(settings(out.b + "/\xFF\xFEhouse.zizodo".b, strategy: 1, json: true)) }],
      ["refused TMPDIR: not UTF-8, single package",
       -> { with_tmpdir.call { MeshConverter.export_zizodo(settings(File.join(out, "f.zizodo"), json: true)) } }],
      ["refused TMPDIR: not UTF-8, asynchronous",
       -> { with_tmpdir.call { MeshConverter.async_export_zizodo(settings(File.join(out, "g.zizodo"), strategy: 1)) } }],
    ].each do |label, call|
      lines = log_lines.size
      assert_equal false, call.call, label
      MeshConverter.on_tick
      assert_operator log_lines.size, :>, lines, "#{label}: the failure is logged" if label.start_with?("strategy 7", "refused")
      assert_match(/TMPDIR.*not valid UTF-8/, log_lines.last, label) if label.start_with?("refused TMPDIR")
      assert_empty Dir.children(bad_tmp), "#{label}: nothing in the temporary directory"
      assert_equal ["blocker"], Dir.children(out), "#{label}: nothing in the output folder"
      assert_equal "a file where a folder should be", File.read(blocker), label
      assert_equal [], work_folders, "#{label}: no work folder left"
      assert_equal before, host_state, "#{label}: active path and selection restored"
      assert_equal 0, ExportProbe.live_sessions, "#{label}: no plug-in session"
      assert_equal "", MeshConverter.get_export_progress.stage, label
    end
  end

  # A model file name that leads to no regular file of sensible size: false at once (the
  # export runs on the main thread), the load failure logged, nothing written.
  def test_an_export_from_a_hostile_path_is_false
    out = File.join(@tmp, "out")
    FileUtils.mkdir_p(out)
    cases = hostile_paths(@tmp)
    with_fifo_watchdog(@tmp) do
      cases.each do |label, path|
        result = nil
        taken = seconds_taken { result = MeshConverter.export_zizodo(path, settings(File.join(out, "x.zizodo"))) }
        assert_equal false, result, label
        assert_operator taken, :<, HANG_GUARD, "#{label}: the export held the main thread"
        MeshConverter.on_tick
        assert_includes log_lines.last, "the model file #{path} could not be loaded", label
        assert_equal "", MeshConverter.get_export_progress.stage, label
        assert_equal [], Dir.children(out), label
        assert_equal [], work_folders, label
      end
    end
  end

  def test_a_second_export_is_refused_while_one_runs
    open_table
    before = host_state
    first = File.join(@tmp, "first.zizodo")
    assert MeshConverter.async_export_zizodo(settings(first, strategy: 1))
    tick_until(-> { "the first export did not begin" }) { !MeshConverter.get_export_progress.stage.empty? }
    others = File.join(@tmp, "others")
    FileUtils.mkdir_p(others)
    refusals = [
      MeshConverter.export_zizodo(settings(File.join(others, "a.zizodo"))),
      MeshConverter.export_zizodo(HOUSE, settings(File.join(others, "b.zizodo"))),
      MeshConverter.async_export_zizodo(settings(File.join(others, "c.zizodo"))),
    ]
    assert_equal [false, false, false], refusals
    refute_equal "", MeshConverter.get_export_progress.stage, "the first export goes on"
    tick_until(-> { "the first export did not end" }) { MeshConverter.get_export_progress.stage.empty? }
    MeshConverter.on_tick
    assert_equal 3, log_lines.count { |l| l.include?("refused") }, "each refusal is logged"
    assert_equal [], Dir.children(others)
    assert_equal before, host_state
    assert_package_matches(first, 1, from_file: false)
    # Once it has ended, the next export runs.
    assert MeshConverter.export_zizodo(settings(File.join(others, "after.zizodo")))
  end
end
