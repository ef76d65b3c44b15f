# A live session as the scripts run it: the sample house opened through the host's Ruby
# API, live sync connected to the sync-server program, started, a series of edits
# reported through the hooks with on_sync and on_tick, stopped, and started again. After
# every sync the renderer's copy must show what the test works out from the model file
# and the host's Ruby API alone: each visible placement where the model puts it, and each
# placed mesh with the triangles of its faces.
require "minitest/autorun"
require "fileutils"
require "tmpdir"
require "sketchup"
require "orvex_scripts"
require "Kestrune"
require_relative "live_helper"

class LiveSessionTest < Minitest::Test
  include Kestrune
  include LiveHelper

  IDENTITY = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0].freeze

  def setup
    @renderer = Renderer.new
    @file = JSON.parse(File.read(HOUSE))
    OrvexScripts.reset!
    assert Sketchup.open_file(HOUSE)
    @model = Sketchup.active_model
  end

  def teardown
    MeshConverter.on_shutdown
    @renderer.stop
  end

  # Row vectors, translation in the fourth row: a point goes through a, then b.
  def multiply(a, b)
    Array.new(16) { |k| r, c = k.divmod(4); (0..3).sum { |i| a[r * 4 + i] * b[i * 4 + c] } }
  end

  # Triangles of the visible faces of one entities list of the file: a face of n corners
  # with h holes of m corners in all is cut into n + m + 2h - 2 triangles.
  def triangles(faces)
    hidden_layers = @file["layers"].reject { |l| l["visible"] }.map { |l| l["name"] }
    faces.to_a.reject { |f| f["hidden"] || hidden_layers.include?(f["layer"]) }.sum do |f|
      holes = f["holes"].to_a
      f["outer"].size + holes.sum(&:size) + 2 * holes.size - 2
    end
  end

  def definition_entry(entity)
    if entity.is_a?(Sketchup::Group)
      find_group(@file["entities"], entity.name) or flunk "group #{entity.name} not in the file"
    else
      @file["definitions"].find { |d| d["name"] == entity.definition.name }
    end
  end

  def find_group(entities, name)
    entities.to_h.fetch("groups", []).each do |g|
      return g if g["name"] == name
      found = find_group(g["entities"], name) and return found
    end
    nil
  end

  def skipped_definition?(entry)
    attributes = entry.fetch("attributes", {}).keys
    attributes.any? { |a| a.start_with?("OrvexRenderLight") } ||
      attributes.include?("OrvexLiteModeAsset") || attributes.include?("OrvexLightModeAsset")
  end

  # Placement path => [world origin, triangles of its own faces (nil for images)].
  def expected_placements(entities = @model.entities, prefix = "/0", parent = IDENTITY, out = {})
    entities.to_a.each do |e|
      next unless e.is_a?(Sketchup::ComponentInstance) || e.is_a?(Sketchup::Group) || e.is_a?(Sketchup::Image)
      next if e.hidden? || (e.layer && !e.layer.visible?)

      world = multiply(e.transformation.to_a, parent)
      path = "#{prefix}/#{e.entityID}"
      if e.is_a?(Sketchup::Image)
        out[path] = [world[12, 3], nil]
        next
      end
      entry = definition_entry(e)
      next if entry && skipped_definition?(entry)

      out[path] = [world[12, 3], entry ? triangles(entry.dig("entities", "faces")) : 0]
      expected_placements(e.definition.entities, path, world, out)
    end
    out
  end

  # What the renderer shows: placements by instance path, visible by their own bit.
  def shown_placements
    scene = @renderer.scene
    meshes = scene["entities"].select { |e| e["triangles"] }.to_h { |e| [e["path"], e] }
    scene["entities"].each_with_object({}) do |e, out|
      next unless e["type"] == 1
      next if e["visibility"] && (e["visibility"] & 4).zero?

      mesh = meshes[e["reference"]]
      out[e["path"].delete_suffix("/Instance")] = [e["position"], mesh && mesh["triangles"]]
    end
  end

  def assert_renderer_matches_model(step)
    expected = expected_placements
    shown = shown_placements
    assert_equal expected.keys.sort, shown.keys.sort, "placements after #{step}"
    expected.each do |path, (origin, tris)|
      position, got = shown[path]
      origin.each_with_index { |v, i| assert_in_delta v, position[i], 1e-3, "#{path} after #{step}" }
      # Images carry no mesh of their own; a placement whose definition has no faces neither.
      assert_equal tris, got, "triangles of #{path} after #{step}" if tris&.positive?
    end
    root = @renderer.scene["entities"].find { |e| e["path"] == "/0" }
    assert_equal triangles(@file.dig("entities", "faces")), root["triangles"], "root faces after #{step}"
  end

  def live_threads
    Dir.children("/proc/self/task").size
  end

  def root_named(name)
    @model.entities.to_a.find { |e| e.respond_to?(:name) && e.name == name }
  end

  def test_a_live_session_keeps_the_renderer_in_step_with_the_model
    MeshConverter.on_new_scene
    assert_equal "", MeshConverter.on_pre_start
    MeshConverter.set_live(true)
    assert_nil MeshConverter.on_startup
    updates = 1
    MeshConverter.on_sync
    tick_until("the first update's report") { start_done_count == updates }
    assert_renderer_matches_model("the start")

    reading = root_named("Reading chair")
    second_set = @model.entities.to_a.find { |e| e.entityID == 501 }
    chair = @model.definitions.to_a.find { |d| d.name == "Chair" }
    plaster = @model.materials.to_a.find { |m| m.name == "Plaster" }
    edits = {
      "a move" => lambda {
        MeshConverter.on_new_operation
        reading.transformation = [10, 150, 0]
        MeshConverter.on_node_modified(reading.entityID)
      },
      "a hidden dining set" => lambda {
        second_set.hidden = true
        MeshConverter.on_node_modified(second_set.entityID)
      },
      "a new chair" => lambda {
        added = @model.entities.add_instance(chair, Geom::Transformation.new([100, 60, 0]))
        MeshConverter.on_node_added(added.entityID, 0)
      },
      "the dining set shown again and the reading chair deleted" => lambda {
        second_set.hidden = false
        MeshConverter.on_node_modified(second_set.entityID)
        reading.erase!
        MeshConverter.on_node_deleted(reading.entityID)
      },
      "a new colour" => lambda {
        plaster.color = [10, 20, 30]
        MeshConverter.on_material_modified(plaster.entityID)
        MeshConverter.on_commit
      },
    }
    edits.each do |step, edit|
      edit.call
      updates += 1
      MeshConverter.on_sync
      MeshConverter.on_tick
      assert_renderer_matches_model(step)
    end
    colour = @renderer.scene["materials"].find { |m| m["name"] == "Plaster" }
    refute_nil colour, "the edited material reached the renderer"
    assert_includes colour["params"].values.map(&:to_s).join(" ").upcase, "0A141E"

    # Stopped and started again: a full first update, and the renderer still matches.
    assert_nil MeshConverter.on_shutdown
    assert_equal 0, MeshConverter.get_sync_state
    threads_after_a_session = live_threads
    MeshConverter.on_startup
    updates += 1
    MeshConverter.on_sync
    tick_until("the restart's report") { start_done_count == updates }
    assert_renderer_matches_model("a restart")
    MeshConverter.on_shutdown
    # The status thread, the update and the proxy waiter are gone; the worker pools of the
    # first session are all that stays.
    assert_equal threads_after_a_session, live_threads

    # One report per update, each update's log lines through the scripts' log.
    assert_equal updates, start_done_count
    assert_equal updates, logged("Async update_and_send: Cost time")
    script_calls("$orvexConverter_cmdImplement", "on_start_done").each { |(s)| assert_kind_of Float, s }
    assert_empty script_calls("OrvexRizuVizo", "stop_on_exception")
  end

  # The house with its materials named in other scripts, with emoji, combining marks,
  # quotes, backslashes and control characters: the renderer's copy shows each name as the
  # host's Ruby API gives it, and keeps doing so after the material changes.
  NAMES = {
    "Brick" => "Brick \u{1F9F1}",
    "Plaster" => "\u05D8\u05D9\u05D7 \u062C\u0635",
    "Oak" => "Eiche O\u0308l e\u0301",
    "Hedge" => 'Hecke "Buchs" \'s',
    "Glass" => 'Glas \\ C:\\x41\\',
    "Legacy Metal" => "Metall\talt\n\u0001\u001F\u007F",
    "Fabric" => "Stoff \u200F\u0642\u0645\u0627\u0634",
  }.freeze

  def open_renamed_house(dir)
    FileUtils.cp(Dir.glob(File.join(File.dirname(HOUSE), "*.png")), dir)
    file = JSON.parse(File.read(HOUSE))
    file["materials"].each { |m| m["name"] = NAMES.fetch(m["name"]) }
    rename = lambda do |node|
      case node
      when Array then node.each { |v| rename.call(v) }
      when Hash
        node.each_key do |k|
          if %w[front back material].include?(k) && node[k].is_a?(String) then node[k] = NAMES.fetch(node[k])
          else rename.call(node[k])
          end
        end
      end
    end
    rename.call(file["definitions"])
    rename.call(file["entities"])
    path = File.join(dir, "renamed house.json")
    File.write(path, JSON.generate(file))
    assert Sketchup.open_file(path)
    @model = Sketchup.active_model
  end

  def test_names_reach_the_renderer_as_the_model_has_them
    Dir.mktmpdir do |dir|
      open_renamed_house(dir)
      names = @model.materials.to_a.map(&:name)
      assert_equal NAMES.values.sort, names.sort, "the host gives the names of the file"
      MeshConverter.on_new_scene
      assert_equal "", MeshConverter.on_pre_start
      MeshConverter.set_live(true)
      assert_nil MeshConverter.on_startup
      MeshConverter.on_sync
      tick_until("the first update's report") { start_done_count == 1 }
      shown = @renderer.scene["materials"].map { |m| m["name"] }
      names.each { |n| assert_includes shown, n }

      fabric = @model.materials.to_a.find { |m| m.name == NAMES["Fabric"] }
      fabric.color = [1, 2, 3]
      MeshConverter.on_material_modified(fabric.entityID)
      MeshConverter.on_sync
      MeshConverter.on_tick
      edited = @renderer.scene["materials"].select { |m| m["name"] == NAMES["Fabric"] }
      assert_equal 1, edited.size, "one material of that name"
      assert_includes edited[0]["params"].values.map(&:to_s).join(" ").upcase, "010203"
    end
  end
end
