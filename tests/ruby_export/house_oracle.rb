# What a package of the sample house must hold, worked out from the model file alone:
# which parts a part strategy makes, and per part its materials, the triangles and the
# placed copies of each material, and its bounds in the package's centimetres with the
# host's first two axes exchanged. The host's Ruby API is asked only for what the file
# leaves out (entity ids, which name the part folders).
require "json"
require "set"

class HouseOracle
  CM = 2.54
  LIGHT_PREFIXES = ["OrvexRenderLight", "Lumaveil.Light"].freeze
  PROXY_NAMES = ["OrvexLiteModeAsset", "OrvexLightModeAsset"].freeze
  NO_MATERIAL = "No Material".freeze

  # One part: the folder it is saved in and what it must hold.
  Part = Struct.new(:folder, :root_world, :materials, :triangles, :placements, :points) do
    # The renderer's geometry of the part: placed about the floor centre of its bounds in
    # the frame of the part's instance, which lands where the instance's world transform
    # puts that centre (so a part with an identity root keeps world coordinates).
    def bounds_cm
      return nil if points.empty?

      inverse = HouseOracle.invert(root_world)
      local = points.map { |p| HouseOracle.apply(inverse, p) }
      lo = (0..2).map { |c| local.map { |p| p[c] }.min }
      hi = (0..2).map { |c| local.map { |p| p[c] }.max }
      pivot = [(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, lo[2]]
      placed = HouseOracle.apply(root_world, pivot)
      min = (0..2).map { |c| placed[c] + lo[c] - pivot[c] }
      max = (0..2).map { |c| placed[c] + hi[c] - pivot[c] }
      { "min" => HouseOracle.to_package(min), "max" => HouseOracle.to_package(max) }
    end
  end

  attr_reader :spec, :definition_count

  def initialize(path, model)
    @spec = JSON.parse(File.read(path))
    @model = model
    @layer_visible = @spec["layers"].to_h { |l| [l["name"], l["visible"] != false] }
    @definitions = @spec["definitions"].to_h { |d| [d["name"], d] }
    @materials = @spec["materials"].to_h { |m| [m["name"], m] }
    @placements = []  # [ids, world, [[material, triangles]], points, registered materials]
    @paths = []       # every instance path that makes a part, visible or not
    @worlds = { [] => IDENTITY }
    walk(@spec["entities"], model.entities.to_a, [], IDENTITY, nil, true)
    # Every component definition, and one definition for each group and each image.
    @definition_count = @definitions.size +
                        ([@spec["entities"]] + @definitions.values.map { |d| d["entities"] }).sum { |e| count_groups_and_images(e) }
  end

  # The parts of a part strategy, by folder name.
  def parts(strategy)
    parts = {}
    part_for = lambda do |ids|
      key = strategy < ids.size ? ids[0, strategy] : ids
      folder = "_0" + key.map { |id| "_#{id}" }.join
      parts[folder] ||= Part.new(folder, @worlds.fetch(key), Set.new, Hash.new(0), Hash.new(0), [])
    end
    part_for.call([])
    @paths.each { |ids| part_for.call(ids) }
    @placements.each do |ids, _world, faces, points, registered|
      part = part_for.call(ids)
      faces.map(&:first).uniq.each { |m| part.placements[m] += 1 }
      faces.each { |m, t| part.triangles[m] += t }
      part.materials.merge(registered)
      part.points.concat(points)
    end
    # The single package holds every material of the model, used or not.
    parts["_0"].materials.merge(@materials.keys) if strategy.zero?
    parts
  end

  # What the converter makes of one of the file's materials: template type, diffuse
  # colour text and the texture file name (nil for a plain colour).
  def material_expectation(name)
    return { type: 0, color: "#FFFFFF", texture: nil } if name == NO_MATERIAL

    m = @materials.fetch(name)
    texture = m["texture"]
    type = if texture && texture["alpha"] then 6
           elsif m["opacity"] && (m["opacity"] - 1).abs >= 1e-5 then 1
           else 0
           end
    color = texture ? "#FFFFFF" : format("#%02X%02X%02X", *m.fetch("color")[0, 3])
    { type: type, color: color, texture: texture && texture["file"] }
  end

  # --- 4x4 matrices, row-vector convention (a point is a row, the fourth row translates).
  IDENTITY = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1].map(&:to_f).freeze

  def self.multiply(a, b)
    (0..3).flat_map { |r| (0..3).map { |c| (0..3).sum { |k| a[r * 4 + k] * b[k * 4 + c] } } }
  end

  def self.apply(m, p)
    (0..2).map { |c| p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + m[12 + c] }
  end

  # Inverse of an affine matrix: the 3x3 part by its adjugate, then the translation.
  def self.invert(m)
    a = [[m[0], m[1], m[2]], [m[4], m[5], m[6]], [m[8], m[9], m[10]]]
    det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
          a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
          a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0])
    inv = Array.new(3) { |r| Array.new(3) { |c| cofactor(a, c, r) / det } }
    t = [m[12], m[13], m[14]]
    tr = (0..2).map { |c| -(0..2).sum { |k| t[k] * inv[k][c] } }
    inv.flat_map { |row| row + [0.0] } + tr + [1.0]
  end

  def self.cofactor(a, r, c)
    rows = [0, 1, 2] - [r]
    cols = [0, 1, 2] - [c]
    minor = a[rows[0]][cols[0]] * a[rows[1]][cols[1]] - a[rows[0]][cols[1]] * a[rows[1]][cols[0]]
    (r + c).odd? ? -minor : minor
  end

  # Host inches to the package's centimetres, first two axes exchanged.
  def self.to_package(p)
    [p[1] * CM, p[0] * CM, p[2] * CM]
  end

  private

  def transform(spec)
    return IDENTITY if spec.nil?
    return spec.map(&:to_f) if spec.is_a?(Array)

    s = spec["scale"] || 1
    s = [s, s, s] unless s.is_a?(Array)
    a = (spec["rotate_z"] || 0) * Math::PI / 180
    t = spec["translate"] || [0, 0, 0]
    scale = [s[0], 0, 0, 0, 0, s[1], 0, 0, 0, 0, s[2], 0, 0, 0, 0, 1]
    rotate = [Math.cos(a), Math.sin(a), 0, 0, -Math.sin(a), Math.cos(a), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    move = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, t[0], t[1], t[2], 1]
    HouseOracle.multiply(HouseOracle.multiply(scale, rotate), move).map(&:to_f)
  end

  def shown?(item)
    !item["hidden"] && @layer_visible.fetch(item["layer"] || "Layer0")
  end

  def skipped_definition?(definition)
    keys = (definition["attributes"] || {}).keys
    keys.any? { |k| LIGHT_PREFIXES.any? { |p| k.start_with?(p) } || PROXY_NAMES.include?(k) }
  end

  # A polygon with h holes and n corners in all becomes n + 2h - 2 triangles.
  def triangles(face)
    holes = face["holes"] || []
    face["outer"].size + holes.sum(&:size) + 2 * holes.size - 2
  end

  def count_groups_and_images(entities)
    return 0 unless entities

    groups = entities["groups"] || []
    own = groups.reject { |g| g["definition"] }
    own.size + (entities["images"] || []).size + own.sum { |g| count_groups_and_images(g["entities"]) }
  end

  def walk(json, ruby, ids, world, inherited, visible)
    json ||= {}
    faces = (json["faces"] || []).select { |f| shown?(f) }
    if visible && faces.any?
      # Each face keeps its own material (front, else back); a face with none takes the
      # material the path inherits, else the missing material.
      own = faces.map { |f| f["front"] || f["back"] }
      used = faces.zip(own).map { |f, m| [m || inherited || NO_MATERIAL, triangles(f)] }
      registered = own.map { |m| m || NO_MATERIAL } + [NO_MATERIAL] + [inherited].compact
      points = faces.flat_map { |f| f["outer"] }.map { |p| HouseOracle.apply(world, p.map(&:to_f)) }
      @placements << [ids, world, used, points, registered]
    end

    ruby = ruby.to_a
    children = (json["groups"] || []).zip(ruby.grep(Sketchup::Group)).map do |g, r|
                 [g, g["definition"] ? @definitions.fetch(g["definition"])["entities"] : g["entities"], r]
               end +
               (json["instances"] || []).zip(ruby.grep(Sketchup::ComponentInstance)).filter_map do |i, r|
                 definition = @definitions.fetch(i["definition"])
                 [i, definition["entities"], r] unless skipped_definition?(definition)
               end
    (json["images"] || []).zip(ruby.grep(Sketchup::Image)).each do |img, r|
      @paths << ids + [r.entityID]
      @worlds[ids + [r.entityID]] = HouseOracle.multiply(transform(img["transform"]), world)
    end
    children.each do |spec, child_json, r|
      child_ids = ids + [r.entityID]
      child_world = HouseOracle.multiply(transform(spec["transform"]), world)
      @paths << child_ids
      @worlds[child_ids] = child_world
      walk(child_json, r.definition.entities, child_ids, child_world, spec["material"] || inherited,
           visible && shown?(spec))
    end
  end
end
