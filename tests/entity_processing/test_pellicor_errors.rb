# Hostile globals and scripts that raise: a clear Ruby error, nothing pushed when the
# error comes before the walk, the caches emptied and every host handle released when it
# comes during the walk, and the next push unaffected.
require "open3"
require "rbconfig"
require_relative "pellicor_helper"

class TestPellicorErrors < Minitest::Test
  include PellicorHelper

  def setup
    super
    @model = open_model("materials" => [{ "name" => "Red", "color" => [200, 0, 0] }],
                        "entities" => {
                          "faces" => [square(10, "front" => "Red")],
                          "groups" => (1..3).map do |i|
                            { "pid" => 700 + i, "entities" => { "faces" => [square(i, "front" => "Red")] } }
                          end,
                          "images" => [{ "pid" => 801, "file" => "C:\\p\\photo.png", "width" => 2, "height" => 2 }]
                        })
    @handles = PluginProbe.live_host_handles
  end

  # Runs a push expected to raise; returns the session's contents afterwards.
  def failing_push(error_class, message = nil)
    session = new_session
    $orvexConverter_modelPtr = session
    error = assert_raises(error_class) { Pellicor.processEntitiesC }
    assert_match message, error.message if message
    assert_equal @handles, PluginProbe.live_host_handles, "host handles released after #{error.inspect}"
    PluginProbe.session(session)
  end

  def reset_globals
    $orvexConverter_faceNumber = 4
    $orvexConverter_connectionStatus = false
    $orvexConverter_newElementsTree = {}
    $orvexConverter_uniqueAddElementIdMap = {}
    $orvexConverter_mergeNodeInstance = {}
    $orvexConverter_material_map = {}
  end

  # After any failure the next push is whole: four face nodes and the image, no duplicates
  # carried over, no contract broken.
  def assert_next_push_is_clean
    OrvexScripts.reset!
    OrvexScripts.texture_dir = @texture_dir
    PluginProbe.clear
    scene = push(face_total: 4)
    assert_equal ["0/", "0/701/", "0/702/", "0/703/", "0/801"], node_paths(scene).sort
    assert_empty scene["duplicates"]
    assert_empty PluginProbe.violations
  end

  HOSTILE_GLOBALS = [
    ["$orvexConverter_faceNumber", nil, TypeError],
    ["$orvexConverter_faceNumber", "12", TypeError],
    ["$orvexConverter_faceNumber", 1.5, TypeError],
    ["$orvexConverter_faceNumber", 2**70, RangeError],
    ["$orvexConverter_faceNumber", -1, RangeError],
    ["$orvexConverter_modelPtr", nil, TypeError],
    ["$orvexConverter_modelPtr", "1", TypeError],
    ["$orvexConverter_modelPtr", 2**64, RangeError],
    ["$orvexConverter_newElementsTree", nil, TypeError],
    ["$orvexConverter_newElementsTree", "tree", TypeError],
    ["$orvexConverter_uniqueAddElementIdMap", [0], TypeError],
    ["$orvexConverter_mergeNodeInstance", 5, TypeError],
    ["$orvexConverter_material_map", [], TypeError],
    ["$orvexConverter_uniqueAddElementIdMap", {}.freeze, FrozenError]
  ].freeze

  def test_hostile_globals_raise_before_any_plugin_call
    HOSTILE_GLOBALS.each do |name, value, error_class|
      reset_globals
      session = new_session
      $orvexConverter_modelPtr = session
      eval("#{name} = value", binding, __FILE__, __LINE__)
      error = assert_raises(error_class, "#{name} = #{value.inspect}") { Pellicor.processEntitiesC }
      assert_includes error.message, name, "the error names the global" unless error_class == FrozenError
      assert_empty PluginProbe.session(session)["calls"], "#{name} = #{value.inspect}: nothing pushed"
      assert_equal @handles, PluginProbe.live_host_handles
    end
    assert_next_push_is_clean
  end

  def test_library_failures_name_the_library_or_function
    cases = [
      [nil, TypeError, /getOrvexPdll/],
      ["/no/such/dir/libOrvexPlugin.so", RuntimeError, %r{/no/such/dir/libOrvexPlugin\.so}],
      [ENV.fetch("ORVEX_PROGRESS_LIBRARY"), RuntimeError, /has no function AddMaterial/],
      ["lib\0OrvexPlugin.so", ArgumentError, nil]
    ]
    cases.each do |path, error_class, message|
      reset_globals
      OrvexScripts.plugin_library = path
      scene = failing_push(error_class, message)
      assert_empty scene["calls"], "#{path.inspect}: nothing pushed"
    end
    OrvexScripts.raise_on("CHelper", "getOrvexPdll", IOError)
    reset_globals
    assert_empty failing_push(IOError)["calls"]
    assert_next_push_is_clean
  end

  def with_skpdoc(result)
    Sketchup::Model.alias_method(:original_skpdoc, :skpdoc)
    Sketchup::Model.define_method(:skpdoc) { |*| result.respond_to?(:call) ? result.call : result }
    yield
  ensure
    Sketchup::Model.alias_method(:skpdoc, :original_skpdoc)
    Sketchup::Model.remove_method(:original_skpdoc)
  end

  def test_model_handle_errors
    [[12_345, RuntimeError, /no open model/], [-> { raise IOError, "no document" }, IOError, /no document/],
     ["doc", TypeError, /skpdoc/]].each do |result, error_class, message|
      reset_globals
      with_skpdoc(result) { assert_empty failing_push(error_class, message)["calls"] }
    end
    reset_globals
    Sketchup.singleton_class.alias_method(:original_version_number, :version_number)
    Sketchup.define_singleton_method(:version_number) { 1.8e9 }
    begin
      assert_empty failing_push(TypeError, /version_number/)["calls"]
    ensure
      Sketchup.singleton_class.alias_method(:version_number, :original_version_number)
    end
    assert_next_push_is_clean
  end

  # Errors in the middle of the walk: faces were pushed, mesh helpers and an image rep
  # were alive, the caches held paths, a node was open. All of it is let go before the
  # error reaches Ruby; the session keeps the nodes written whole and nothing half-written.
  def test_scripts_raising_during_the_walk
    calls = 0
    raise_third = lambda do |_id|
      calls += 1
      raise EncodingError, "third material call" if calls == 3
    end
    cases = [
      # The walk's order: the root's faces, its image, then the groups (the first fails).
      ["OrvexInfoTrans", "add_material_to_map_C", raise_third, EncodingError, ["0/", "0/801"]],
      ["OrvexInfoTrans", "get_texture_dir", ->(_m) { raise IOError, "disk gone" }, IOError, ["0/"]],
      ["OrvexInfoTrans", "get_texture_dir", ->(_m) { nil }, TypeError, ["0/"]]
    ]
    cases.each do |receiver, method, behaviour, error_class, whole|
      reset_globals
      calls = 0
      OrvexScripts.set_result(receiver, method, behaviour)
      scene = failing_push(error_class)
      assert_nil scene["open_node"], "#{method}: no node left open"
      assert_equal whole, node_paths(scene), "#{method}: nodes written whole stay; the failing one is taken back"
      assert_empty PluginProbe.violations
      OrvexScripts.reset!
      OrvexScripts.texture_dir = @texture_dir
    end
    # A frozen tree fails at the first path the walk marks.
    reset_globals
    $orvexConverter_newElementsTree = {}.freeze
    assert_empty failing_push(FrozenError)["nodes"]
    assert_next_push_is_clean
  end

  # The push keeps the globals' Hashes for its whole length, even when the scripts drop
  # them and the garbage collector runs in between.
  def test_hashes_survive_scripts_that_drop_them
    reset_globals
    OrvexScripts.set_result("OrvexInfoTrans", "add_material_to_map_C", lambda do |_id|
      $orvexConverter_newElementsTree = nil
      $orvexConverter_material_map = nil
      $orvexConverter_uniqueAddElementIdMap = nil
      $orvexConverter_mergeNodeInstance = nil
      GC.start(full_mark: true, immediate_sweep: true)
      GC.compact if GC.respond_to?(:compact)
      nil
    end)
    session = new_session
    $orvexConverter_modelPtr = session
    assert_equal SUCCEED, Pellicor.processEntitiesC
    assert_equal 5, PluginProbe.session(session)["nodes"].size
  end

  # The progress library is bound when the extension is required, possibly before the
  # scripts define CHelper.getPBdll: a missing method, an error or a bad path is no error.
  def test_require_without_a_usable_progress_library
    include_dirs = $LOAD_PATH.map { |d| "-I#{d}" }
    preludes = [
      "",
      "module CHelper; def self.getPBdll; raise 'not yet'; end; end",
      "module CHelper; def self.getPBdll; nil; end; end",
      "module CHelper; def self.getPBdll; '/no/such/libprogress.so'; end; end",
      "module CHelper; def self.getPBdll; ENV['ORVEX_PLUGIN_LIBRARY']; end; end"
    ]
    preludes.each do |prelude|
      script = "#{prelude}; require 'Pellicor'; print Pellicor.version, ' ', $!.inspect"
      out, err, status = Open3.capture3(RbConfig.ruby, *include_dirs, "-e", script)
      assert status.success?, "#{prelude}: #{err}"
      assert_equal "1.7.0.0001 nil", out, prelude
    end
  end
end
