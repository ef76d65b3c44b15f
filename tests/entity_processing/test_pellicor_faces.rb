# Faces as triangles and images as textured quads: materials, sides, texture scales,
# positions in centimetres with the first two axes exchanged, and image materials.
require_relative "pellicor_helper"

class TestPellicorFaces < Minitest::Test
  include PellicorHelper

  MATERIALS = [
    { "name" => "Wood", "type" => "textured", "texture" => { "file" => "wood.png", "width" => 8, "height" => 8, "repeat" => [10, 20] } },
    { "name" => "Red", "color" => [200, 0, 0] }
  ].freeze
  FRONT_STQ = [[0, 0, 1], [4, 0, 2], [4, 4, 2], [0, 2, 1]].freeze
  BACK_STQ = [[1, 1, 1], [3, 1, 1], [6, 6, 2], [1, 3, 1]].freeze

  # The texture coordinates each loop vertex should get, keyed by the host position.
  def expected_uvs(outer, stq, s_scale, t_scale)
    outer.zip(stq).to_h do |p, (s, t, q)|
      [p.map(&:to_f), q.zero? ? [0.0, 0.0] : [s.to_f / q * s_scale, -(t.to_f / q) * t_scale]]
    end
  end

  # The pushed corners mapped back to host positions, with their texture coordinates.
  def pushed_uvs(batch)
    corners(batch).zip(batch["uvs"].each_slice(2)).to_h do |(y, x, z), uv|
      [[(x / CM).round(4), (y / CM).round(4), (z / CM).round(4)], uv]
    end
  end

  def assert_uvs(expected, batch)
    actual = pushed_uvs(batch)
    assert_equal expected.keys.sort, actual.keys.sort
    expected.each { |p, uv| assert_close uv, actual[p], 1e-5, "uv at #{p}" }
  end

  def one_face_model(face, group_material: nil)
    face = square(10).merge("front_stq" => FRONT_STQ, "back_stq" => BACK_STQ).merge(face)
    entities = if group_material
                 { "groups" => [{ "pid" => 700, "material" => group_material, "entities" => { "faces" => [face] } }] }
               else
                 { "faces" => [face] }
               end
    open_model("materials" => MATERIALS, "entities" => entities)
    face
  end

  def only_batch(scene)
    batches = scene["nodes"].flat_map { |n| n["batches"] }
    assert_equal 1, batches.size
    batches[0]
  end

  def test_material_side_and_texture_scale
    cases = [
      # face settings, group material, material name, stq used, scale
      [{ "front" => "Wood" }, nil, "Wood", FRONT_STQ, [1, 1]],
      [{ "back" => "Wood" }, nil, "Wood", BACK_STQ, [1, 1]],
      [{ "front" => "Red" }, nil, "Red", FRONT_STQ, [0.0254, 0.0254]],
      [{}, nil, "", BACK_STQ, [0.0254, 0.0254]],
      # Inherited textured material: the group's texture scale (1 / repeat), no 0.0254.
      [{}, "Wood", "Wood", BACK_STQ, [0.1, 0.05]],
      [{}, "Red", "Red", BACK_STQ, [0.0254, 0.0254]],
      # A face's own back material wins over the group's.
      [{ "back" => "Red" }, "Wood", "Red", BACK_STQ, [0.0254, 0.0254]]
    ]
    cases.each do |face_settings, group_material, name, stq, (s, t)|
      face = one_face_model(face_settings, group_material: group_material)
      batch = only_batch(push)
      label = "#{face_settings} in #{group_material.inspect}"
      assert_equal name, batch["material"], label
      assert_equal [0, 2], batch.values_at("mode", "count"), label
      assert_uvs expected_uvs(face["outer"], stq, s, t), batch
    end
  end

  def test_materials_are_registered_with_the_scripts_once_unknown
    model = open_model("materials" => MATERIALS,
                       "entities" => { "faces" => [square(1, "front" => "Wood"), square(2, "front" => "Red")] })
    ids = model.materials.to_a.to_h { |m| [m.name, m.entityID] }
    OrvexScripts.clear_calls
    push(material_map: { "Red" => 1 })
    calls = OrvexScripts.calls_to("OrvexInfoTrans", "add_material_to_map_C")
    # Every model material once before the walk, then the faces' materials not in the map.
    assert_equal [[ids["Wood"]], [ids["Red"]], [ids["Wood"]]], calls
  end

  # Host (10, 0, 0) arrives as (0, 25.4, 0); normals have their first two axes exchanged.
  def test_ten_inch_square_in_centimetres_with_axes_exchanged
    open_model("entities" => { "faces" => [
                 square(10),
                 { "outer" => [[0, 0, 0], [0, 10, 0], [0, 10, 10], [0, 0, 10]] }
               ] })
    batches = push["nodes"][0]["batches"]
    floor = corners(batches[0]).map { |p| p.map { |v| v.round(4) } }.uniq.sort
    assert_equal [[0, 0, 0], [0, 25.4, 0], [25.4, 0, 0], [25.4, 25.4, 0]], floor
    assert_equal [[0, 0, 1]], batches[0]["normals"].each_slice(3).to_a.uniq.map { |n| n.map(&:abs) }
    # A wall facing along the host's x axis faces along the renderer's y axis.
    assert_equal [[0, 1, 0]], batches[1]["normals"].each_slice(3).to_a.uniq.map { |n| n.map(&:abs) }
  end

  def test_face_without_vertices_adds_no_triangles
    open_model("entities" => { "faces" => [{ "outer" => [[0, 0, 0], [5, 0, 0], [10, 0, 0]] }] })
    scene = push
    assert_equal ["0/"], node_paths(scene)
    assert_empty scene["nodes"][0]["batches"]
    assert_equal 0, PluginProbe.call_count("MaxAddTriangles")
  end

  def image(pid, file, width: 4, height: 2, translate: [10, 20, 0], **extra)
    { "pid" => pid, "file" => file, "width" => width, "height" => height,
      "transform" => { "translate" => translate } }.merge(extra)
  end

  def texture_path(pid, base)
    File.join(@texture_dir, "#{pid}_#{base}")
  end

  def test_image_quad_corners_and_texture_coordinates
    open_model("entities" => { "images" => [image(801, "C:\\pics\\photo.png")] })
    scene = push
    batch = node(scene, "0/801")["batches"][0]
    assert_equal ["photo.png", 2, 2, []], batch.values_at("material", "mode", "count", "normals")
    # Unlike faces, quads keep the host's axis order: A (10, 20), D (14, 22), B (10, 22), C (14, 20).
    a = [10, 20, 0]; b = [10, 22, 0]; c = [14, 20, 0]; d = [14, 22, 0]
    assert_close [a, d, b, d, a, c].flatten.map { |v| v * CM }, batch["positions"]
    assert_equal [0, 0, 1, -1, 0, -1, 1, -1, 0, 0, 1, 0], batch["uvs"]
    assert_close [0, 0, 0], node(scene, "0/801")["matrix"][12, 3], 1e-6
  end

  def test_two_images_with_one_base_name_write_one_texture
    open_model("entities" => { "images" => [image(801, "C:\\a\\same.png"), image(802, "D:\\b\\same.png", translate: [0, 0, 5])] })
    scene = push
    assert_equal [["same.png", 2]], %w[0/801 0/802].map { |p| node(scene, p)["batches"][0].values_at("material", "count") }.uniq
    assert_equal ["same.png"], scene["materials"].map { |m| m["name"] }
    assert File.exist?(texture_path(801, "same.png"))
    refute File.exist?(texture_path(802, "same.png"))
    xml = scene["materials"][0]["xml"]
    assert_includes xml, "<Material><Name>same.png</ Name><Type>Custom</Type>"
    assert_includes xml, "<Filepath>#{texture_path(801, 'same.png')}</Filepath>"
    assert_equal 1, $orvexConverter_material_map["same.png"]
    assert_equal 1, OrvexScripts.calls_to("OrvexInfoTrans", "get_texture_dir").size

    # The map persists on the scripts' side: a second push with it writes nothing new.
    FileUtils.rm_f(texture_path(801, "same.png"))
    scene = push(material_map: $orvexConverter_material_map)
    assert_empty scene["materials"]
    refute File.exist?(texture_path(801, "same.png"))
  end

  def test_image_names
    open_model("entities" => { "images" => [
                 image(801, "plain.png"),
                 image(802, "C:\\x\\a&b<c>.png"),
                 image(803, "C:\\x\\../../escape.png"),
                 image(804, "C:\\x\\"),
                 image(805, "C:\\x\\nodata.png", "no_data" => true)
               ] })
    scene = push
    names = scene["materials"].map { |m| m["name"] }
    assert_equal ["plain.png", "a&b<c>.png", "../../escape.png"], names
    xml = scene["materials"][1]["xml"]
    assert_includes xml, "<Name>a&amp;b&lt;c&gt;.png</ Name>"
    assert_includes xml, "<Filepath>#{texture_path(802, 'a&amp;b&lt;c&gt;.png')}</Filepath>"
    # A name from the model cannot lead out of the texture folder.
    assert File.exist?(texture_path(803, ".._.._escape.png"))
    refute File.exist?(File.join(@tmp, "escape.png"))
    assert_equal ["803_.._.._escape.png", "802_a&b<c>.png", "801_plain.png"].sort, Dir.children(@texture_dir).sort
    # An empty base name and an image without data push no quad.
    assert_empty node(scene, "0/804")["batches"]
    assert_empty node(scene, "0/805")["batches"]
    assert_equal 0, PluginProbe.live_host_handles
  end

  def test_images_inside_a_merged_node_become_quads_of_that_node
    open_model("entities" => { "groups" => [{ "id" => 40, "pid" => 41, "transform" => { "translate" => [100, 0, 0] },
                                              "entities" => { "images" => [image(801, "in.png")] } }] })
    scene = push(merge: { 40 => true })
    assert_equal ["0/41/"], node_paths(scene)
    batch = node(scene, "0/41/")["batches"][0]
    a = [10, 20, 0]; b = [10, 22, 0]; c = [14, 20, 0]; d = [14, 22, 0]
    assert_close [a, d, b, d, a, c].flatten.map { |v| v * CM }, batch["positions"], 1e-4, "relative to the merged node"
  end
end
