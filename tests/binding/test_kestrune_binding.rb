# What the Ruby scripts see of Kestrune: the value classes, the argument checks and their
# error texts, the live switches, the render-state names, the callback interface and the
# export entry points.
require "minitest/autorun"
require "Kestrune"

class KestruneBindingTest < Minitest::Test
  include Kestrune

  # The binding's type error: argument number, declared type, class and inspect text.
  def type_message(argn, type, value, method, inspect: value.inspect, klass: value.class)
    "Expected argument #{argn} of type #{type}, but got #{klass} #{inspect}\n\tin SWIG method '#{method}'"
  end

  def test_the_module_defines_its_runtime_table_when_it_is_loaded_first
    assert_equal "swig_runtime_data", $swig_runtime_data_type_pointer4.class.name
    # Object tracking as the generated runtime keeps it: one table for all extensions.
    assert_kind_of Integer, SWIG.instance_variable_get(:@__safetrackings__)
    assert_kind_of Class, SWIG::TYPE_p_SuCacheSettings
    assert_equal SWIG::Pointer, SWIG::TYPE_p_SuCacheSettings.superclass
    assert_raises(NameError) { $swig_runtime_data_type_pointer4 = nil }
  end

  def test_value_classes_start_with_their_defaults
    s = SuCacheSettings.new
    assert_equal ["", true, 0, 0, false, 0],
                 [s.out_file_path, s.export_zizodo, s.part_strategy, s.range, s.with_additional_json, s.data_version]
    refute_respond_to s, :skip_thumbnail
    e = ExportProgress.new
    assert_equal ["", 0, 1], [e.stage, e.current, e.total]
  end

  def test_writers_store_what_readers_give_back
    s = SuCacheSettings.new
    s.out_file_path = "C:/out/house\0part.zizodo"
    s.export_zizodo = 0
    s.part_strategy = 2
    s.range = 1
    s.with_additional_json = 5
    s.data_version = 701
    assert_equal ["C:/out/house\0part.zizodo".b, false, 2, 1, true, 701],
                 [s.out_file_path, s.export_zizodo, s.part_strategy, s.range, s.with_additional_json, s.data_version]
    assert_equal Encoding::ASCII_8BIT, s.out_file_path.encoding
    e = ExportProgress.new
    e.stage = "Meshes"
    e.total = 40
    assert_equal ["Meshes", 40], [e.stage, e.total]
  end

  def test_wrong_types_raise_with_the_binding_message
    s = SuCacheSettings.new
    e = ExportProgress.new
    # An object without inspect is shown as Kernel#to_s shows it.
    bare = BasicObject.new
    bare_message = lambda do |argn, type, method|
      type_message(argn, type, bare, method, klass: "BasicObject",
                                            inspect: "#{Kernel.instance_method(:to_s).bind_call(bare)[0, 30]}...")
    end
    cases = [
      [-> { s.part_strategy = "abc" }, TypeError, type_message(1, "int", "abc", "part_strategy")],
      [-> { s.range = 1.5 }, TypeError, type_message(1, "int", 1.5, "range")],
      [-> { s.data_version = nil }, TypeError, type_message(1, "int", nil, "data_version")],
      [-> { s.export_zizodo = nil }, TypeError, type_message(1, "bool", nil, "export_zizodo")],
      [-> { s.with_additional_json = "yes" }, TypeError, type_message(1, "bool", "yes", "with_additional_json")],
      [-> { s.out_file_path = nil }, ArgumentError,
       "invalid null reference " + type_message(1, "std::string const &", nil, "out_file_path")],
      [-> { s.out_file_path = :sym }, TypeError, type_message(1, "std::string const &", :sym, "out_file_path")],
      [-> { e.stage = 5 }, TypeError, type_message(1, "std::string const &", 5, "stage")],
      [-> { e.current = "1" }, TypeError, type_message(1, "size_t", "1", "current")],
      [-> { e.total = nil }, TypeError, type_message(1, "size_t", nil, "total")],
      [-> { MeshConverter.set_live(nil) }, TypeError, type_message(0, "bool", nil, "MeshConverter::set_live")],
      [-> { MeshConverter.set_data_version("701") }, TypeError,
       type_message(0, "int", "701", "MeshConverter::set_data_version")],
      [-> { MeshConverter.set_metadata("{}", "true") }, TypeError,
       type_message(1, "bool", "true", "MeshConverter::set_metadata")],
      [-> { MeshConverter.set_metadata(nil, true) }, TypeError,
       type_message(0, "std::string", nil, "MeshConverter::set_metadata")],
      [-> { MeshConverter.send_metadata(7) }, TypeError, type_message(0, "std::string", 7, "MeshConverter::send_metadata")],
      [-> { MeshConverter.set_live(bare) }, TypeError, bare_message.call(0, "bool", "MeshConverter::set_live")],
      [-> { MeshConverter.send_metadata(bare) }, TypeError,
       bare_message.call(0, "std::string", "MeshConverter::send_metadata")],
      [-> { e.stage = bare }, TypeError, bare_message.call(1, "std::string const &", "stage")],
      [-> { FloatVector.new.push(bare) }, TypeError,
       bare_message.call(1, "std::vector< float >::value_type", "push")],
      [-> { Kestrune.disown_INativeToRuby(5) }, TypeError, type_message(0, "INativeToRuby *", 5, "disown_INativeToRuby")],
      [-> { Kestrune.disown_INativeToRuby(s) }, TypeError,
       type_message(0, "INativeToRuby *", s, "disown_INativeToRuby", inspect: s.inspect[0, 30] + "...")],
    ]
    cases.each do |call, error, message|
      err = assert_raises(error) { call.call }
      assert_equal message, err.message
    end
  end

  def test_wrong_argument_counts_raise_with_the_binding_message
    s = SuCacheSettings.new
    cases = [
      [-> { MeshConverter.is_live_on(1) }, "wrong # of arguments(1 for 0)"],
      [-> { MeshConverter.request_for_render_state(1, 2) }, "wrong # of arguments(2 for 0)"],
      [-> { MeshConverter.set_live }, "wrong # of arguments(0 for 1)"],
      [-> { MeshConverter.set_data_version(0, 1) }, "wrong # of arguments(2 for 1)"],
      [-> { MeshConverter.set_metadata("{}") }, "wrong # of arguments(1 for 2)"],
      [-> { MeshConverter.send_metadata }, "wrong # of arguments(0 for 1)"],
      [-> { s.range(1) }, "wrong # of arguments(1 for 0)"],
      [-> { s.send(:range=) }, "wrong # of arguments(0 for 1)"],
      [-> { ExportProgress.new.send(:current=, 1, 2) }, "wrong # of arguments(2 for 1)"],
    ]
    cases.each do |call, message|
      err = assert_raises(ArgumentError) { call.call }
      assert_equal message, err.message
    end
  end

  # An object without its native record (allocated, never initialised) is refused as the
  # receiver or as an argument, as a record that is gone.
  def test_objects_without_a_native_record_are_refused
    listener_class = Class.new(INativeToRuby)
    [
      [-> { SuCacheSettings.allocate.range }, "SuCacheSettings *", "range"],
      [-> { ExportProgress.allocate.stage }, "ExportProgress *", "stage"],
      [-> { listener_class.allocate.CallFromNative("x") }, "INativeToRuby *", "CallFromNative"],
      [-> { Kestrune.disown_INativeToRuby(listener_class.allocate) }, "INativeToRuby *", "disown_INativeToRuby"],
    ].each do |call, type, method|
      # The runtime defines the class when it first raises it.
      err = assert_raises(RuntimeError) { call.call }
      assert_equal "ObjectPreviouslyDeleted", err.class.name.split("::").last
      assert_match(/\AExpected argument 0 of type #{Regexp.escape(type)}, but got /, err.message)
      assert err.message.end_with?("\n\tin SWIG method '#{method}'"), err.message
    end
  end

  def test_inspect_text_is_cut_after_thirty_characters
    exact = "a" * 28 # inspect: 30 characters with the quotes
    err = assert_raises(TypeError) { MeshConverter.set_live(exact) }
    assert_equal type_message(0, "bool", exact, "MeshConverter::set_live"), err.message
    long = "b" * 29
    err = assert_raises(TypeError) { MeshConverter.set_live(long) }
    assert_equal type_message(0, "bool", long, "MeshConverter::set_live", inspect: "\"" + "b" * 29 + "..."),
                 err.message
  end

  def test_integers_that_do_not_fit_the_declared_type_are_refused
    s = SuCacheSettings.new
    e = ExportProgress.new
    # A machine word holds the whole count here: nothing is cut.
    e.current = 4294967301
    assert_equal 4294967301, e.current
    # Too large for the C type: refused, never cut to its low bits.
    [-> { s.part_strategy = 2**31 }, -> { s.range = -2**31 - 1 }, -> { MeshConverter.set_data_version(4294967297) }]
      .each { |call| assert_raises(RangeError) { call.call } }
    assert_raises(TypeError) { e.current = 2**64 + 5 }
    assert_equal 4294967301, e.current
    s.part_strategy = -2**31
    assert_equal(-2**31, s.part_strategy)
  end

  def test_live_switch
    assert_equal false, MeshConverter.is_live_on # the first call creates the context
    assert_equal false, MeshConverter.is_live_paused
    assert_equal 0, MeshConverter.get_sync_state
    [[1, true], [0, false], [true, true], [false, false]].each do |value, expected|
      assert_nil MeshConverter.set_live(value)
      assert_equal expected, MeshConverter.is_live_on
    end
    assert_nil MeshConverter.run_mesh_sync_test
    assert_instance_of MeshConverter, MeshConverter.new
  end

  def test_data_version_accepts_0_and_701_only
    assert_equal false, MeshConverter.set_data_version(700)
    assert_equal true, MeshConverter.set_data_version(701)
    assert_equal true, MeshConverter.set_data_version(0)
  end

  def test_metadata_is_kept_for_later_sends
    assert_nil MeshConverter.set_metadata("{\"dccDataVer\":701}", 0)
  end

  def test_render_state_names
    names = { RENDER_STATE_OK: "OK", RENDER_STATE_CANCEL: "USER_CANCEL", RENDER_STATE_RENDERING: "RENDERING",
              RENDER_STATE_NOT_OPEN: "NOT_OPEN", RENDER_STATE_WAIT: "WAIT", RENDER_STATE_MODEL_INVALID: "MODEL_INVALID" }
    names.each do |method, text|
      first = MeshConverter.public_send(method)
      assert_equal text, first
      refute_same first, MeshConverter.public_send(method) # a new String each time
    end
    err = assert_raises(ArgumentError) { MeshConverter.RENDER_STATE_CANCEL(1) }
    assert_equal "wrong number of arguments (given 1, expected 0)", err.message
  end

  class Listener < INativeToRuby
    attr_reader :texts
    def initialize
      super
      @texts = []
    end

    def CallFromNative(text)
      @texts << text
    end
  end

  class Silent < INativeToRuby; end

  class Forwarder < INativeToRuby
    def CallFromNative(text)
      super
    end
  end

  def test_native_to_ruby_is_subclassed_by_the_scripts
    err = assert_raises(NameError) { INativeToRuby.new }
    assert_equal "accessing abstract class or protected constructor", err.message.lines.first.chomp

    listener = Listener.new
    listener.CallFromNative("ok")
    assert_equal ["ok"], listener.texts

    pure = "SWIG director pure virtual method called INativeToRuby::CallFromNative"
    [Silent.new, Forwarder.new].each do |obj|
      err = assert_raises(RuntimeError) { obj.CallFromNative("x") }
      assert_equal pure, err.message
    end
    err = assert_raises(ArgumentError) { Silent.new.CallFromNative(nil) }
    assert_equal "invalid null reference " + type_message(1, "std::string const &", nil, "CallFromNative"), err.message

    assert_nil Kestrune.disown_INativeToRuby(listener)
    assert_nil Kestrune.disown_INativeToRuby(nil)
    err = assert_raises(ArgumentError) { Kestrune.disown_INativeToRuby }
    assert_equal "wrong # of arguments(0 for 1)", err.message
  end

  def test_directors_are_freed_with_their_ruby_objects
    200.times { Listener.new.CallFromNative("x") }
    GC.start
    assert_equal [], Listener.new.texts
  end

  def test_export_zizodo_overloads
    prototypes = "    bool MeshConverter.export_zizodo(SuCacheSettings const &settings)\n" \
                 "    bool MeshConverter.export_zizodo(std::string skp_file_path_u8, SuCacheSettings const &cache_settings)\n"
    overload = ->(what) { "#{what} for overloaded method 'MeshConverter.export_zizodo'.\nPossible C/C++ prototypes are:\n#{prototypes}" }
    [
      [-> { MeshConverter.export_zizodo }, overload.("Wrong arguments")],
      [-> { MeshConverter.export_zizodo("house.skp") }, overload.("Wrong arguments")],
      [-> { MeshConverter.export_zizodo(1, 2, 3) }, overload.("Wrong # of arguments")],
      [-> { MeshConverter.export_zizodo(nil) },
       "invalid null reference " + type_message(0, "SuCacheSettings const &", nil, "MeshConverter::export_zizodo")],
      [-> { MeshConverter.export_zizodo("house.skp", nil) },
       "invalid null reference " + type_message(1, "SuCacheSettings const &", nil, "MeshConverter::export_zizodo")],
      [-> { MeshConverter.async_export_zizodo(nil) },
       "invalid null reference " + type_message(0, "SuCacheSettings const &", nil, "MeshConverter::async_export_zizodo")],
    ].each do |call, message|
      err = assert_raises(ArgumentError) { call.call }
      assert_equal message, err.message
    end
    err = assert_raises(TypeError) { MeshConverter.export_zizodo(nil, SuCacheSettings.new) }
    assert_equal type_message(0, "std::string", nil, "MeshConverter::export_zizodo"), err.message
  end

  def test_export_progress_copies_are_new_objects
    a = MeshConverter.get_export_progress
    b = MeshConverter.get_export_progress
    refute_same a, b
    assert_equal ["", 0, 1], [a.stage, a.current, a.total]
    a.stage = "changed"
    a.current = 9
    assert_equal ["", 0], [MeshConverter.get_export_progress.stage, MeshConverter.get_export_progress.current]
  end

  def test_generated_vector_classes
    v = FloatVector.new([1.5, 2])
    assert_equal [1.5, 2.0], v.to_a
    assert_kind_of Enumerable, v
    iv = IntVector.new
    iv << 3
    iv.push(4)
    assert_equal [3, 4], iv.to_a
    assert_raises(RangeError) { iv.push(2**40) }
    assert_equal 2, iv.size
  end
end
