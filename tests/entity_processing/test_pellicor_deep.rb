# A model nested far deeper than the push goes, as the host's Ruby API builds it, pushed
# in a child interpreter whose stack is 512 KB: the push runs on the interpreter's own
# thread. The process must not crash; the plug-in library gets a node for every level an
# instance may lie in (inside at most 256 others) and none deeper, and the debugger output
# names the outermost instance left out, once.
require "minitest/autorun"
require "json"
require "rbconfig"
require "tmpdir"

require_relative "../ruby_export/deep_model"

class TestPellicorDeep < Minitest::Test
  LIMIT = 256
  BUILDER = File.expand_path("../ruby_export/deep_model.rb", __dir__)

  CHILD = <<~'RUBY'.freeze
    require "json"
    require "orvex_scripts"
    require "sketchup"
    require "plugin_probe"
    require "Pellicor"
    builder, dir, depth = ARGV
    require builder
    pids = DeepModel.open(Integer(depth), dir).map(&:persistent_id)
    OrvexScripts.texture_dir = dir
    session = PluginProbe.create_session
    $orvexConverter_modelPtr = session
    $orvexConverter_faceNumber = 0
    $orvexConverter_connectionStatus = false
    $orvexConverter_newElementsTree = {}
    $orvexConverter_uniqueAddElementIdMap = {}
    $orvexConverter_mergeNodeInstance = {}
    $orvexConverter_material_map = {}
    $orvexConverter_uniqueFaceIdMap = {}
    result = Pellicor.processEntitiesC
    paths = PluginProbe.session(session)["nodes"].map { |n| n["path"] }
    puts JSON.generate("result" => result, "pids" => pids, "paths" => paths)
  RUBY

  def test_a_push_of_a_model_nested_4900_deep_on_a_512_kb_stack
    Dir.mktmpdir("pellicor_deep") do |dir|
      log = File.join(dir, "debug.log")
      errors = File.join(dir, "child.err")
      status, printed = DeepModel.run_child(CHILD, [BUILDER, dir, "4900"], env: { "ORVEX_DEBUG_LOG" => log },
                                            stack_kb: 512, deadline: 100, errors: errors)
      assert status.success?, "#{status.inspect}\n#{File.readlines(errors).last(30).join}"
      record = JSON.parse(printed)
      assert_equal "succeed to processEntities in C", record["result"]
      pids = record["pids"]
      kept = (1..LIMIT + 1).map { |n| "0/#{pids.first(n).join('/')}/" }
      assert_equal kept.sort, record["paths"].sort, "a node for every level down to the limit, none below"
      lines = File.readlines(log).grep(/left out/).map(&:chomp)
      assert_equal ["[Pellicor] 0/#{pids.first(LIMIT + 2).join('/')}/ left out with all it holds: " \
                    "it is nested more than #{LIMIT} levels deep."], lines
    end
  end
end
