# The sample house pushed without a connection and read back from the plug-in library,
# against what this test works out from the model file itself: which nodes exist, where
# they sit, which are duplicates, how many triangles of which material and area each
# holds, and the image's quad.
require_relative "pellicor_helper"

class TestPellicorHouse < Minitest::Test
  include PellicorHelper

  HOUSE = File.join(ENV.fetch("ORVEX_SAMPLE_MODELS"), "house.json")
  LIGHT_PREFIXES = ["OrvexRenderLight", "Lumaveil.Light"].freeze

  # A host transform as a function on points, from the file's notation.
  def transform_fn(spec)
    return ->(p) { p } if spec.nil?
    if spec.is_a?(Array)
      m = spec
      return ->(p) { (0..2).map { |j| p[0] * m[j] + p[1] * m[4 + j] + p[2] * m[8 + j] + m[12 + j] } }
    end
    s = spec["scale"] || 1
    s = [s, s, s] unless s.is_a?(Array)
    a = (spec["rotate_z"] || 0) * Math::PI / 180
    t = spec["translate"] || [0, 0, 0]
    lambda do |p|
      x, y, z = p[0] * s[0], p[1] * s[1], p[2] * s[2]
      [x * Math.cos(a) - y * Math.sin(a) + t[0], x * Math.sin(a) + y * Math.cos(a) + t[1], z + t[2]]
    end
  end

  def polygon_area(loop)
    # Newell's normal: its length is twice the area of a planar polygon.
    n = [0.0, 0.0, 0.0]
    loop.each_with_index do |p, i|
      q = loop[(i + 1) % loop.size]
      n[0] += (p[1] - q[1]) * (p[2] + q[2])
      n[1] += (p[2] - q[2]) * (p[0] + q[0])
      n[2] += (p[0] - q[0]) * (p[1] + q[1])
    end
    Math.sqrt(n.sum { |v| v * v }) / 2
  end

  def triangle_area(a, b, c)
    u = a.zip(b).map { |x, y| y - x }
    v = a.zip(c).map { |x, y| y - x }
    cr = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
    Math.sqrt(cr.sum { |x| x * x }) / 2
  end

  # Works out the expected push from the file, with the entity and persistent ids the
  # host's Ruby API reports for the same entities (the file leaves most of them out).
  def expect_collection(json, ruby_entities, path, world, inherited, visible, key)
    faces = json["faces"] || []
    ruby = ruby_entities.to_a
    ruby_faces = ruby.grep(Sketchup::Face)
    @face_count += faces.size
    if faces.any? && visible
      if (source = @first_path[key])
        @duplicates[path] = { source: source, world: world }
      else
        @first_path[key] = path
        shown = faces.each_with_index.reject do |f, i|
          f["hidden"] || !@layer_visible.fetch(f["layer"] || "Layer0") || ruby_faces[i].hidden?
        end.map(&:first)
        @nodes[path] = {
          world: world,
          materials: shown.map { |f| f["front"] || f["back"] || inherited&.name || "" }.sort,
          triangles: shown.sum { |f| (f["outer"].size + (f["holes"] || []).sum(&:size)) + 2 * (f["holes"] || []).size - 2 },
          area: shown.sum { |f| polygon_area(f["outer"]) - (f["holes"] || []).sum { |h| polygon_area(h) } },
          vertices: shown.flat_map { |f| f["outer"] + (f["holes"] || []).flatten(1) }.map { |p| p.map(&:to_f) }.uniq.sort
        }
      end
    end

    (json["images"] || []).zip(ruby.grep(Sketchup::Image)).each do |img, r|
      next unless visible && !img["hidden"] && @layer_visible.fetch(img["layer"] || "Layer0")

      @images[path + r.persistent_id.to_s] = { world: world, local: transform_fn(img["transform"]), w: img["width"], h: img["height"] }
    end

    children = (json["groups"] || []).zip(ruby.grep(Sketchup::Group)).map { |g, r| [g, g["entities"], r.entities, r] } +
               (json["instances"] || []).zip(ruby.grep(Sketchup::ComponentInstance)).filter_map do |i, r|
                 definition = @definitions.fetch(i["definition"])
                 next if (definition["attributes"] || {}).keys.any? { |k| LIGHT_PREFIXES.any? { |pre| k.start_with?(pre) } }

                 [i, definition["entities"], r.definition.entities, r]
               end
    children.each do |spec, child_json, child_ruby, r|
      local = transform_fn(spec["transform"])
      child_world = ->(p) { world.call(local.call(p)) }
      material = r.material || inherited
      child_visible = visible && !spec["hidden"] && @layer_visible.fetch(spec["layer"] || "Layer0")
      child_key = [r.entityID, material&.entityID || 0]
      expect_collection(child_json || {}, child_ruby, "#{path}#{r.persistent_id}/", child_world, material, child_visible, child_key)
    end
  end

  # Where the node's matrix puts a host-local point, in host world inches.
  def placed(matrix, p)
    q = [p[1] * CM, p[0] * CM, p[2] * CM]
    r = (0..2).map { |j| q[0] * matrix[j] + q[1] * matrix[4 + j] + q[2] * matrix[8 + j] + matrix[12 + j] }
    [r[1] / CM, r[0] / CM, r[2] / CM]
  end

  def assert_placed_like(world, matrix, label)
    [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [13, -7, 5]].each do |p|
      assert_close world.call(p), placed(matrix, p), 1e-3, "#{label} at #{p}"
    end
  end

  def test_sample_house
    spec = JSON.parse(File.read(HOUSE))
    model = Sketchup.open_file(HOUSE) && Sketchup.active_model
    @layer_visible = spec["layers"].to_h { |l| [l["name"], l["visible"] != false] }
    @definitions = spec["definitions"].to_h { |d| [d["name"], d] }
    @nodes = {}
    @duplicates = {}
    @images = {}
    @first_path = {}
    @face_count = 0
    expect_collection(spec["entities"], model.entities, "0/", ->(p) { p }, nil, true, [0, 0])

    scene = push(face_total: @face_count)
    assert_empty PluginProbe.violations
    assert_equal 90, progress.last[0], "every counted face reached 90 %"

    # Nodes: the faces' nodes and one per image.
    assert_equal (@nodes.keys + @images.keys).sort, node_paths(scene).sort
    @nodes.each do |path, want|
      got = node(scene, path)
      assert_placed_like want[:world], got["matrix"], path
      batches = got["batches"]
      assert_equal want[:materials], batches.map { |b| b["material"] }.sort, path
      assert_equal want[:triangles], batches.sum { |b| b["count"] }, path
      local = batches.flat_map { |b| corners(b).map { |y, x, z| [x / CM, y / CM, z / CM] } }
      area = local.each_slice(3).sum { |a, b, c| triangle_area(a, b, c) }
      assert_in_delta want[:area], area, 1e-3 * [want[:area], 1].max, path
      assert_empty local.map { |p| p.map { |v| v.round(3) } }.uniq - want[:vertices].map { |p| p.map { |v| v.round(3) } },
                   "#{path}: every corner is a loop vertex"
    end

    # Duplicates: the later placements of a (entity, material) pair.
    refute_empty @duplicates
    assert_equal @duplicates.keys.sort, scene["duplicates"].map { |d| d["path"] }.sort
    scene["duplicates"].each do |d|
      want = @duplicates.fetch(d["path"])
      assert_equal want[:source], d["source"], d["path"]
      assert_placed_like want[:world], d["matrix"], d["path"]
    end

    # The image: a quad of its pixel size placed by its transform, in host axis order.
    assert_equal 1, @images.size
    path, want = @images.first
    batch = node(scene, path)["batches"][0]
    w, h = want[:w], want[:h]
    a, b, c, d = [[0, 0, 0], [0, h, 0], [w, 0, 0], [w, h, 0]].map { |p| want[:local].call(p).map { |v| v * CM } }
    assert_close [a, d, b, d, a, c].flatten, batch["positions"], 1e-3
    assert_equal ["facade.png"], scene["materials"].map { |m| m["name"] }
    texture = File.join(@texture_dir, "#{path.split('/').last}_facade.png")
    assert_equal "\x89PNG".b, File.binread(texture, 4)
    assert_equal 0, PluginProbe.live_host_handles
  end
end
