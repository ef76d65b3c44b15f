# The module, the model push and the scene walker: what reaches the plug-in library, the
# progress library and the scripts for small models that show one rule each.
require_relative "pellicor_helper"

class TestPellicorPush < Minitest::Test
  include PellicorHelper

  def face_texts
    progress.select { |_, _, text, _| text =~ /\A {41,43}\d+%\z/ }
  end

  def material_texts
    progress.select { |_, _, text, _| text.include?("Exporting materials") }
  end

  def test_module_version_and_marker
    assert_equal "1.7.0.0001", Pellicor.version
    assert_equal Encoding::UTF_8, Pellicor.version.encoding
    assert_equal "1.7.0.0001", Pellicor.instance_variable_get(:@version)
    assert PluginProbe.process_marker?("Orvex Converter for SketchUp")
  end

  # Percent i x 100 / n before each material; reported when it changes, with nine spaces
  # below 10 % and seven from there on. The first argument is 0 for materials.
  def test_material_progress_for_zero_three_and_twenty_materials
    [[0, []], [3, [33, 66]], [20, (5..95).step(5).to_a]].each do |count, percents|
      File.write(@progress_file, "")
      OrvexScripts.clear_calls
      model = open_model("materials" => (0...count).map { |i| { "name" => "M#{i}" } })
      scene = push
      expected = percents.map do |p|
        [0, 100, "#{p < 10 ? ' ' * 9 : ' ' * 7}Exporting materials - #{p}%", 0]
      end
      assert_equal expected, material_texts, "#{count} materials"
      ids = model.materials.to_a.map(&:entityID)
      assert_equal ids.map { |id| [id] }, OrvexScripts.calls_to("OrvexInfoTrans", "add_material_to_map_C")
      assert scene["gen_mat_instances"], "SetGenMatInstances with #{count} materials"
      assert_equal 1, PluginProbe.call_count("SetGenMatInstances")
      PluginProbe.clear
    end
  end

  # Face progress starts from 0 after the materials, which reached 66 %.
  def test_face_progress_is_counted_apart_from_materials
    open_model("materials" => %w[A B C].map { |n| { "name" => n } }, "entities" => { "faces" => [square(10)] })
    push(face_total: 1000)
    assert_empty face_texts, "0 % is no change"
    File.write(@progress_file, "")
    push(face_total: 3)
    assert_equal [[30, 100, "#{' ' * 41}30%", 0]], face_texts
  end

  def test_face_total_zero_reports_no_face_progress
    open_model("entities" => { "faces" => [square(10), square(5, z: 3)] })
    scene = push(face_total: 0)
    assert_empty face_texts
    assert_equal ["0/"], node_paths(scene)
  end

  def test_loose_root_faces_make_one_node
    open_model("entities" => { "faces" => [square(10), square(5, z: 3), square(2, z: 6)] })
    scene = push(face_total: 3)
    assert_equal ["0/"], node_paths(scene)
    assert_equal 3, node(scene, "0/")["batches"].size
    assert_equal [[90, 100, "#{' ' * 41}90%", 0]], face_texts
    assert_equal({ "0/" => 0 }, $orvexConverter_newElementsTree)
  end

  def grouped_model
    open_model("entities" => {
                 "faces" => [square(10)],
                 "groups" => [{ "pid" => 777, "entities" => {
                   "faces" => [square(4)],
                   "groups" => [{ "pid" => 999, "entities" => { "faces" => [square(2)] } }]
                 } }],
                 "images" => [{ "pid" => 888, "file" => "C:\\pics\\p.png", "width" => 2, "height" => 2 }]
               })
  end

  # Only false means "not connected"; nil is connected, so only selected items are pushed.
  def test_connection_nil_and_false
    grouped_model
    scene = push(connected: false)
    assert_equal ["0/", "0/888", "0/777/", "0/777/999/"].sort, node_paths(scene).sort
    assert_equal ["0/", "0/888", "0/777/", "0/777/999/"].sort, $orvexConverter_newElementsTree.keys.sort

    scene = push(connected: nil)
    assert_empty scene["nodes"]
    assert_equal ["0/", "0/888", "0/777/", "0/777/999/"].sort, $orvexConverter_newElementsTree.keys.sort,
                 "paths are marked whether pushed or not"
  end

  # Key 0 selects the root's own faces; a persistent id selects that sub-tree or image.
  def test_selection_by_persistent_id_and_root_key_zero
    grouped_model
    assert_equal ["0/"], node_paths(push(connected: true, add: { 0 => true }))
    assert_equal ["0/777/", "0/777/999/"], node_paths(push(connected: true, add: { 777 => 1 })).sort
    assert_equal ["0/888"], node_paths(push(connected: true, add: { 888 => 1 }))
    assert_empty push(connected: true, add: { 0 => nil, "0" => true, 777.0 => true })["nodes"],
                 "nil values and keys that are not those Integers select nothing"
  end

  def test_hidden_group_counts_faces_but_pushes_nothing
    open_model("entities" => { "groups" => [
                 { "pid" => 701, "hidden" => true, "entities" => { "faces" => [square(1), square(2)] } },
                 { "pid" => 702, "entities" => { "faces" => [square(3)] } }
               ] })
    scene = push(face_total: 3)
    assert_equal ["0/702/"], node_paths(scene)
    assert_equal [60, 90], face_texts.map(&:first)
    refute $orvexConverter_newElementsTree.key?("0/701/")
  end

  def test_light_components_are_skipped_with_everything_under_them
    open_model("definitions" => [
                 { "name" => "Lamp", "attributes" => { "OrvexRenderLight.point" => { "k" => 1 } },
                   "entities" => { "faces" => [square(1)] } },
                 { "name" => "Sun", "attributes" => { "Lumaveil.Light.sun" => { "k" => 1 } },
                   "entities" => { "faces" => [square(1)] } },
                 { "name" => "Shelf", "attributes" => { "Other" => { "OrvexRenderLight" => 1 } },
                   "entities" => { "faces" => [square(1)] } }
               ],
               "entities" => { "faces" => [square(5)], "instances" => [
                 { "definition" => "Lamp", "pid" => 11 }, { "definition" => "Sun", "pid" => 12 },
                 { "definition" => "Shelf", "pid" => 13 }
               ] })
    scene = push(face_total: 4)
    assert_equal ["0/", "0/13/"], node_paths(scene).sort
    assert_equal [22, 45], face_texts.map(&:first), "the lights' faces are not counted"
    assert_equal ["0/", "0/13/"], $orvexConverter_newElementsTree.keys.sort
  end

  def test_images_need_host_release_18
    grouped_model
    Sketchup.version_number = 1799999999
    scene = push
    refute_includes node_paths(scene), "0/888"
    refute $orvexConverter_newElementsTree.key?("0/888")
    Sketchup.version_number = 1800000000
    assert_includes node_paths(push), "0/888"
  end

  # A definition placed twice: its inner instance is pushed under the first placement and
  # duplicated under the second, with the second's own matrix.
  def twice_placed_model
    open_model("definitions" => [
                 { "name" => "Inner", "entities" => { "faces" => [square(2)], "groups" => [
                   { "pid" => 60, "transform" => { "translate" => [5, 0, 0] }, "entities" => { "faces" => [square(1)] } }
                 ] } },
                 { "name" => "Outer", "entities" => { "instances" => [
                   { "definition" => "Inner", "id" => 50, "pid" => 51, "transform" => { "translate" => [0, 0, 7] } }
                 ] } }
               ],
               "entities" => { "instances" => [
                 { "definition" => "Outer", "pid" => 701, "transform" => { "translate" => [100, 0, 0] } },
                 { "definition" => "Outer", "pid" => 702, "transform" => { "translate" => [0, 200, 0] } }
               ] })
  end

  def test_merged_instance_met_twice_is_duplicated_and_not_walked_again
    twice_placed_model
    scene = push(merge: { 50 => true }, face_total: 4)
    assert_equal [22, 45], face_texts.map(&:first), "the second placement's faces are not walked"
    assert_equal ["0/701/51/"], node_paths(scene), "one merged node holds Inner and its group"
    merged = node(scene, "0/701/51/")
    # The merged node's own matrix: Outer at (100, 0, 0), Inner at (0, 0, 7); the renderer
    # sees (y, x, z) in centimetres.
    assert_close [0, 100 * CM, 7 * CM], merged["matrix"][12, 3]
    assert_equal 2, merged["batches"].size
    # The group's face moved by the group's transform into the merged node (x + 5).
    group_face = corners(merged["batches"][1]).map { |y, x, z| [x / CM, y / CM, z / CM] }
    assert_equal [5.0, 6.0], group_face.map { |x, _, _| x.round(4) }.uniq.sort

    assert_equal 1, scene["duplicates"].size
    dup = scene["duplicates"][0]
    assert_equal ["0/702/51/", "0/701/51/", "0/702/51/"], dup.values_at("path", "source", "name")
    assert_close [200 * CM, 0, 7 * CM], dup["matrix"][12, 3]
    assert_includes scene["deleted"], "0/702/51/"
    # Merged nodes mark their own path; what they flatten marks nothing.
    assert_equal ["0/701/51/", "0/702/51/"], $orvexConverter_newElementsTree.keys.sort
    assert_empty PluginProbe.violations
  end

  def test_two_pushes_in_a_row_start_with_empty_caches
    twice_placed_model
    first = push
    second = push
    [first, second].each do |scene|
      assert_equal ["0/701/51/", "0/701/51/60/"], node_paths(scene).sort
      assert_equal ["0/702/51/", "0/702/51/60/"], scene["duplicates"].map { |d| d["path"] }.sort
    end
    assert_empty PluginProbe.violations, "every duplicate names a node of its own session"
    assert_equal 0, PluginProbe.live_host_handles, "every mesh helper released"
  end
end
