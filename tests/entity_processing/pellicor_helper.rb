# Shared set-up of the Pellicor suites: the host's Ruby API, the scripts stand-in, the
# plug-in library read back in-process through PluginProbe, and progress read from the
# progress library's record file.
require "minitest/autorun"
require "fileutils"
require "json"
require "tmpdir"

require "orvex_scripts"
require "sketchup"
require "plugin_probe"
require "Pellicor"

module PellicorHelper
  SUCCEED = "succeed to processEntities in C".freeze
  CM = 2.54

  def setup
    @tmp = Dir.mktmpdir("pellicor")
    OrvexScripts.reset!
    @texture_dir = File.join(@tmp, "textures")
    FileUtils.mkdir_p(@texture_dir)
    OrvexScripts.texture_dir = @texture_dir
    @progress_file = File.join(@tmp, "progress.jsonl")
    ENV["ORVEX_PROGRESS_RECORD_FILE"] = @progress_file
    Sketchup.version_number = 2300000418
    PluginProbe.clear
    @sessions = []
  end

  def teardown
    @sessions.each { |s| PluginProbe.destroy_session(s) }
    ENV.delete("ORVEX_PROGRESS_RECORD_FILE")
    FileUtils.rm_rf(@tmp)
  end

  # Opens a model given as the host stand-in's JSON model (a Hash) and makes it active.
  def open_model(spec)
    path = File.join(@tmp, "model#{@sessions.size}_#{rand(1 << 30)}.json")
    File.write(path, JSON.generate({ "format" => "orvex-host-model", "version" => 1 }.merge(spec)))
    assert Sketchup.open_file(path), "the model file opens"
    Sketchup.active_model
  end

  # Sets the globals as the scripts would and pushes into a new plug-in session; returns
  # the session's contents as PluginProbe reads them.
  def push(connected: false, add: {}, merge: {}, face_total: 0, material_map: {})
    session = new_session
    $orvexConverter_modelPtr = session
    $orvexConverter_faceNumber = face_total
    $orvexConverter_connectionStatus = connected
    $orvexConverter_newElementsTree = {}
    $orvexConverter_uniqueAddElementIdMap = add
    $orvexConverter_mergeNodeInstance = merge
    $orvexConverter_material_map = material_map
    $orvexConverter_uniqueFaceIdMap = {}
    assert_equal SUCCEED, Pellicor.processEntitiesC
    PluginProbe.session(session)
  end

  def new_session
    session = PluginProbe.create_session
    @sessions << session
    session
  end

  # Every updateProgress call so far: [percent, total, text, mode].
  def progress
    return [] unless File.exist?(@progress_file)

    File.readlines(@progress_file).map do |line|
      r = JSON.parse(line)
      [r["percent"], r["total"], r["text"], r["mode"]]
    end
  end

  def node_paths(scene)
    scene["nodes"].map { |n| n["path"] }
  end

  def node(scene, path)
    scene["nodes"].find { |n| n["path"] == path } or flunk("no node #{path} in #{node_paths(scene)}")
  end

  def square(size, z: 0, **extra)
    { "outer" => [[0, 0, z], [size, 0, z], [size, size, z], [0, size, z]] }.merge(extra)
  end

  # The corners of a batch as [x, y, z] triples.
  def corners(batch)
    batch["positions"].each_slice(3).to_a
  end

  def assert_close(expected, actual, tolerance = 1e-4, message = nil)
    assert_equal expected.size, actual.size, message
    expected.zip(actual).each_with_index do |(e, a), i|
      assert_in_delta e, a, tolerance, "#{message} [#{i}]: #{expected.inspect} vs #{actual.inspect}"
    end
  end
end
