require "minitest/autorun"
require "tmpdir"
require "sketchup"
require "host_probe"

HOUSE = File.join(ENV.fetch("ORVEX_SAMPLE_MODELS"), "house.json")

class TestHostRubyApi < Minitest::Test
  def setup
    assert Sketchup.open_file(HOUSE)
    @model = Sketchup.active_model
    @doc = @model.skpdoc(true)
  end

  def root_entity(ref_name)
    @model.entities.to_a.find { |e| e.respond_to?(:name) && e.name == ref_name }
  end

  def test_open_file_makes_the_model_active_for_the_c_side
    assert HostProbe.active?(@doc)
    refute Sketchup.open_file(File.join(Dir.tmpdir, "no_such_model.json"))
    assert_equal @model, Sketchup.active_model, "a failed open keeps the active model"
    assert_kind_of Integer, Sketchup.version_number
  end

  def test_open_file_reads_models_other_tools_write
    models = ENV.fetch("ORVEX_ASSIMP_MODELS")
    refute Sketchup.open_file(File.join(models, "invalid", "malformed.obj"))
    assert_equal @model, Sketchup.active_model, "a refused file keeps the active model"

    assert Sketchup.open_file(File.join(models, "Collada", "teapot_instancenodes.DAE"))
    opened = Sketchup.active_model
    refute_equal @model, opened
    assert HostProbe.active?(opened.skpdoc(true))
    # One teapot mesh, placed by several nodes: one component placed several times.
    components = opened.definitions.to_a.reject(&:group?)
    assert_equal 1, components.size
    assert_operator components[0].instances.size, :>, 1
    assert_includes opened.materials.to_a.map(&:name), "ColorMaterial_1C1CB100"
  end

  def test_entity_ids_match_the_c_side
    ruby_ids = @model.entities.to_a.map { |e| [e.entityID, e.persistent_id] }
    assert_equal HostProbe.root_ids(@doc), ruby_ids
    table = root_entity("Kitchen table")
    assert_equal 500, table.entityID
    assert_equal 9000500, table.persistent_id
    assert_equal "DiningSet", table.definition.name
  end

  def test_persistent_id_path_resolves_through_the_c_api
    table = root_entity("Kitchen table")
    chair = table.definition.entities.to_a.grep(Sketchup::ComponentInstance).first
    seat = chair.definition.entities.to_a.grep(Sketchup::Face).first
    path = Sketchup::InstancePath.new([table, chair, seat])
    assert path.valid?
    assert_equal [table.persistent_id, chair.persistent_id, seat.persistent_id].join("."), path.persistent_id_path
    assert_equal [table.entityID, chair.entityID, seat.entityID], HostProbe.resolve(@doc, path.persistent_id_path)
    # A path that skips a level does not resolve: invalid input.
    assert_equal 2, HostProbe.resolve(@doc, Sketchup::InstancePath.new([table, seat]).persistent_id_path)
    assert_equal 0, HostProbe.live_handles
  end

  def test_active_path_edit_transform_and_selection
    assert_nil @model.active_path
    assert_equal 2, @model.selection.count
    assert_equal @model.selection.to_a.map(&:entityID), HostProbe.selection_ids(@doc)

    table = root_entity("Kitchen table")
    chair = table.definition.entities.to_a.grep(Sketchup::ComponentInstance).first
    @model.active_path = [table, chair]
    assert_equal [table, chair], @model.active_path
    assert_equal [table.entityID, chair.entityID], HostProbe.active_path_ids(@doc)
    # Kitchen table at (40, 40, 0), the first chair at (6, -20, 0) inside it.
    assert_equal [46.0, 20.0, 0.0], @model.edit_transform.to_a[12, 3]

    @model.selection.add(chair)
    assert_equal 3, @model.selection.count, "add keeps what was selected"
    @model.active_path = nil
    assert_nil @model.active_path
    assert_equal 0, @model.selection.count, "closing every level empties the selection"
    assert_equal [], HostProbe.active_path_ids(@doc)
    assert_raises(ArgumentError) { @model.active_path = [chair] }
    assert_raises(TypeError) { @model.selection.add(42) }
    assert_raises(TypeError) { @model.active_path = [@model.materials["Oak"]] }
  end

  # While a path is open the host reports the content of each open definition in the frame
  # of its edit transform: the open instances stay at identity until moved, and a move made
  # in that view lands where the view says; both sides show the same numbers.
  def test_an_open_path_is_reported_in_the_edit_frame_on_both_sides
    table = root_entity("Kitchen table")
    chair = table.definition.entities.to_a.grep(Sketchup::ComponentInstance).first
    identity = Geom::Transformation.new.to_a
    @model.active_path = [table, chair]
    assert_equal identity, table.transformation.to_a
    assert_equal identity, chair.transformation.to_a
    assert_equal identity, HostProbe.instance_transform(@doc, table.entityID)[0]

    # Moved by (10, 0, 0) in the open view: the edit transform stays the one captured at
    # opening, and the chair, reported in the table's frame, does not move.
    table.transformation = Geom::Transformation.new([10, 0, 0])
    assert_equal [10.0, 0.0, 0.0], HostProbe.instance_transform(@doc, table.entityID)[0][12, 3]
    assert_equal [46.0, 20.0, 0.0], @model.edit_transform.to_a[12, 3]
    assert_equal identity, chair.transformation.to_a

    # Closed, the table stands 10 further along x than it did, the chair where it was in it.
    @model.active_path = nil
    assert_equal [50.0, 40.0, 0.0], table.transformation.to_a[12, 3]
    assert_equal [6.0, -20.0, 0.0], chair.transformation.to_a[12, 3]
    assert_equal [50.0, 40.0, 0.0], HostProbe.instance_transform(@doc, table.entityID)[0][12, 3]
  end

  def test_open_and_close_groups_and_restore_a_remembered_selection
    storage = @model.entities.to_a.grep(Sketchup::Group).find { |g| g.layer.name == "Hidden stuff" }
    crate = storage.entities.to_a.grep(Sketchup::Group).first
    remembered = @model.selection.to_a
    @model.active_path = [storage, crate]
    assert_equal [storage.entityID, crate.entityID], HostProbe.active_path_ids(@doc)
    @model.close_active
    assert_equal [storage], @model.active_path
    assert_equal [storage.entityID], HostProbe.active_path_ids(@doc)
    @model.close_active
    assert_nil @model.active_path
    assert_equal [], HostProbe.active_path_ids(@doc)

    # What an export does: clear the path (which empties the selection), then add the
    # remembered entities back as one array.
    @model.active_path = [storage]
    @model.active_path = nil
    assert_equal 0, @model.selection.count
    @model.selection.add(remembered)
    assert_equal remembered.map(&:entityID), HostProbe.selection_ids(@doc)
    assert_equal remembered.first, @model.selection.at(0)
    assert_equal 0, HostProbe.live_handles
  end

  def test_edits_from_ruby_are_seen_by_the_c_side
    table = root_entity("Kitchen table")
    before = HostProbe.definitions(@doc)
    assert_equal 10, before["Chair"][1]

    table.transformation = Geom::Transformation.new([1, 2, 3])
    transform, hidden = HostProbe.instance_transform(@doc, table.entityID)
    assert_equal [1.0, 2.0, 3.0], transform[12, 3]
    refute hidden
    table.hidden = true
    assert HostProbe.instance_transform(@doc, table.entityID)[1]

    # Editing inside a definition gives it a new GUID; root edits leave definitions alone.
    assert_equal before["DiningSet"][0], HostProbe.definitions(@doc)["DiningSet"][0]
    inner = table.definition.entities.to_a.grep(Sketchup::ComponentInstance).last
    inner.erase!
    after = HostProbe.definitions(@doc)
    refute_equal before["DiningSet"][0], after["DiningSet"][0]
    assert_equal 8, after["Chair"][1]
    assert_equal before["Chair"][0], after["Chair"][0]

    added = @model.entities.add_instance(@model.definitions["Chair"], [0, 0, 0])
    assert_equal 9, HostProbe.definitions(@doc)["Chair"][1]
    assert_includes HostProbe.root_ids(@doc), [added.entityID, added.persistent_id]

    @model.materials["Plaster"].color = [10, 20, 30]
    assert_equal [10, 20, 30, 255], HostProbe.layers_and_materials(@doc)["Plaster"][1]
    @model.layers["Furniture"].visible = false
    assert_equal false, HostProbe.layers_and_materials(@doc)["Furniture"][0]
  end

  def test_save_thumbnail_writes_a_png
    Dir.mktmpdir do |dir|
      path = File.join(dir, "icon.png")
      assert @model.save_thumbnail(path)
      assert_equal "\x89PNG".b, File.binread(path, 4)
      missing = File.join(dir, "missing", "icon.png")
      assert_equal false, @model.save_thumbnail(missing)
      refute File.exist?(File.dirname(missing))
    end
  end
end
