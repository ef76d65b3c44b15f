# Every method of every class Kestrune defines, called with nil, negative, huge and
# wrongly typed arguments, on empty receivers and on receivers without a native record:
# each call returns or raises a Ruby error. A call that ended the process (a native
# exception unwinding through the interpreter, a read past a vector's storage, an
# allocation of 2**62 elements) ends this suite with it.
require "minitest/autorun"
require "Kestrune"

class KestruneArgumentLimitsTest < Minitest::Test
  include Kestrune

  # A BasicObject answers no method, not even inspect or respond_to?. The arrays hold what
  # Ruby's own integer conversion refuses, raising from inside the interpreter.
  HOSTILE = [nil, -1, 2**62, 2**64, -2**63, "x", BasicObject.new, ["x"], [BasicObject.new], [2**70]].freeze
  REFUSALS = [TypeError, ArgumentError, RangeError, IndexError, NoMemoryError, StopIteration].freeze

  # The argument counts each method is called with. Every position of every count takes
  # each hostile value in turn, the other positions 0. A block marks the methods that
  # also run with a block that empties and regrows the receiver while they walk it.
  VECTOR = {
    "initialize" => [1, 2], "dup" => [], "inspect" => [], "to_a" => [], "to_s" => [], "slice" => [2],
    "each" => [:block], "__delete2__" => [1], "select" => [:block], "delete_at" => [1], "at" => [1],
    "[]" => [1, 2], "[]=" => [2, 3], "reject!" => [:block], "delete_if" => [:block], "pop" => [],
    "push" => [1], "<<" => [1], "reject" => [:block], "shift" => [], "unshift" => [1, 2],
    "empty?" => [], "size" => [], "swap" => [1], "begin" => [], "end" => [], "rbegin" => [], "rend" => [],
    "clear" => [], "get_allocator" => [], "erase" => [1, 2], "front" => [], "back" => [], "assign" => [2],
    "resize" => [1, 2], "insert" => [2, 3], "reserve" => [1], "capacity" => [],
  }.freeze
  ITERATOR = {
    "value" => [], "dup" => [], "inspect" => [], "to_s" => [], "next" => [1], "previous" => [1],
    "==" => [1], "+" => [1], "-" => [1],
  }.freeze
  TABLE = {
    "FloatVector" => VECTOR.merge("map!" => [:block], "delete" => [1, :block]),
    "IntVector" => VECTOR,
    "ConstIterator" => ITERATOR,
    "Iterator" => ITERATOR.reject { |m, _| m == "value" }.merge("value=" => [1]),
    "GC_VALUE" => { "inspect" => [], "to_s" => [] },
    "SuCacheSettings" => %w[out_file_path export_zizodo part_strategy range with_additional_json data_version]
      .flat_map { |f| [[f, []], ["#{f}=", [1]]] }.to_h.merge("initialize" => []),
    "ExportProgress" => %w[stage current total].flat_map { |f| [[f, []], ["#{f}=", [1]]] }.to_h
      .merge("initialize" => []),
    "MeshConverter" => { "initialize" => [] },
    "MeshConverter." => {
      "run_mesh_sync_test" => [], "is_live_on" => [], "is_live_paused" => [], "set_live" => [1],
      "get_sync_state" => [], "on_new_scene" => [], "on_pre_start" => [], "on_startup" => [],
      "on_shutdown" => [], "on_new_operation" => [], "on_node_added" => [2], "on_node_modified" => [1],
      "on_node_deleted" => [1], "on_mesh_modified" => [1], "on_material_modified" => [1],
      "on_layers_change" => [1], "on_sync" => [], "reset_edit_trans_cache" => [], "on_path_changed" => [],
      "on_commit" => [], "on_undo" => [], "on_redo" => [], "on_tick" => [], "send_head_with_path_info" => [],
      "request_for_render_state" => [], "set_metadata" => [2], "send_metadata" => [1],
      "set_data_version" => [1], "get_scene_json_str" => [], "export_zizodo" => [1, 2],
      "async_export_zizodo" => [1], "get_export_progress" => [],
      "RENDER_STATE_OK" => [], "RENDER_STATE_CANCEL" => [], "RENDER_STATE_RENDERING" => [],
      "RENDER_STATE_NOT_OPEN" => [], "RENDER_STATE_WAIT" => [], "RENDER_STATE_MODEL_INVALID" => [],
    },
    "INativeToRuby" => { "initialize" => [], "CallFromNative" => [1] },
    "Kestrune." => { "disown_INativeToRuby" => [1] },
  }.freeze

  class Listener < INativeToRuby; end

  def classes
    Kestrune.constants.map { |c| Kestrune.const_get(c) }.grep(Class).reject { |k| k <= Exception }
  end

  def test_the_table_covers_every_method_of_the_module
    listed = classes.flat_map do |k|
      name = k.name.split("::").last
      (k.public_instance_methods(false) + k.private_instance_methods(false)).map { |m| "#{name}##{m}" } +
        k.singleton_methods(false).map { |m| "#{name}.#{m}" }
    end
    listed += Kestrune.singleton_methods(false).map { |m| "Kestrune.#{m}" }
    table = TABLE.flat_map do |owner, methods|
      methods.keys.map { |m| owner.end_with?(".") ? "#{owner}#{m}" : "#{owner}##{m}" }
    end
    assert_equal listed.sort, table.sort
  end

  # The receivers of a class's instance methods: empty ones, filled ones, iterators at
  # either end and past a move of their vector's storage, objects without a native record.
  def receivers(name)
    case name
    when "FloatVector", "IntVector"
      k = Kestrune.const_get(name)
      [-> { k.new }, -> { k.new([1, 2, 3]) }, -> { k.allocate }]
    when "ConstIterator", "Iterator"
      %i[begin end rbegin rend].flat_map do |at|
        [-> { FloatVector.new.public_send(at) }, -> { IntVector.new([1, 2]).public_send(at) }]
      end + [-> { v = FloatVector.new([1]); it = v.begin; v.reserve(4096); it }]
    when "GC_VALUE" then []
    when "MeshConverter." then [-> { MeshConverter }]
    when "Kestrune." then [-> { Kestrune }]
    when "INativeToRuby" then [-> { Listener.new }, -> { Listener.allocate }]
    else
      k = Kestrune.const_get(name)
      [-> { k.new }, -> { k.allocate }]
    end
  end

  def call(receiver, method, args, block)
    receiver.__send__(method, *args, &block)
  rescue *REFUSALS
    nil
  rescue RuntimeError => e
    # A receiver without a native record, and the callback interface's pure virtual call.
    raise unless %w[ObjectPreviouslyDeleted NullReferenceError].include?(e.class.name.split("::").last) ||
                 e.message.start_with?("SWIG director pure virtual method called")
  end

  # Methods without arguments run with one hostile argument too many and, on the receivers
  # of a class, with none (an empty vector's front, an iterator at the end); the
  # singleton methods of MeshConverter are not run without arguments, as they would talk
  # to a renderer.
  def argument_lists(owner, counts)
    ints = counts.grep(Integer)
    return HOSTILE.map { |h| [h] } + (owner.end_with?(".") ? [] : [[]]) if ints.empty?

    ints.flat_map { |n| (0...n).flat_map { |pos| HOSTILE.map { |h| Array.new(n) { |i| i == pos ? h : 0 } } } }
  end

  def test_hostile_arguments_give_ruby_errors
    # No Ruby object of these classes can exist but those the module hands out.
    [GC_VALUE, ConstIterator, Iterator].each do |k|
      assert_raises(TypeError) { k.new }
      assert_raises(TypeError) { k.allocate }
    end
    calls = 0
    TABLE.each do |owner, methods|
      makers = receivers(owner)
      methods.each do |method, counts|
        blocks = counts.include?(:block) ? [nil, :mutate] : [nil]
        makers.product(argument_lists(owner, counts), blocks).each do |make, args, kind|
          receiver = make.call
          block = kind && proc { |*| receiver.clear; receiver.reserve(64); 1 }
          calls += 1
          begin
            call(receiver, method, args, block)
          ensure
            # The live switch is the one state a value here could turn on; it stays off.
            MeshConverter.set_live(false)
          end
        end
      end
    end
    assert_operator calls, :>, 1000
  end

  def test_vector_counts_beyond_memory_and_positions_outside_are_refused
    [FloatVector, IntVector].each do |k|
      [
        [-> { k.new(-1) }, ArgumentError], # no form of new takes a negative count
        [-> { k.new(2**62) }, NoMemoryError],
        [-> { k.new.resize(-1) }, ArgumentError],
        [-> { k.new.resize(2**62) }, NoMemoryError],
        [-> { k.new.reserve(-1) }, RangeError],
        [-> { k.new.reserve(2**62) }, NoMemoryError],
        [-> { k.new.assign(2**62, 1) }, NoMemoryError],
        [-> { v = k.new([1]); v.insert(v.begin, 2**62, 1) }, NoMemoryError],
        [-> { k.new([1])[2**62] = 1 }, NoMemoryError],
        [-> { k.new(0).front }, IndexError],
        [-> { k.new(0).back }, IndexError],
        [-> { k.new([1]).insert(3, 1) }, IndexError],
        [-> { k.new([1]).insert(-3, 1) }, IndexError],
        [-> { k.new([1])[3, 1] = k.new([2]) }, IndexError],
        [-> { k.new.end.value }, IndexError],
        [-> { k.new([1]).rend.to_s }, IndexError],
        [-> { v = k.new([1]); it = v.begin; v.reserve(4096); it.value }, IndexError],
        [-> { k.new([1]).begin + 2**62 }, IndexError],
        [-> { k.new([1]).begin - 1 }, IndexError],
        [-> { k.new([1]).begin.previous(2**63) }, IndexError],
        [-> { v = k.new([1]); v.erase(v.end) }, IndexError],
        [-> { v = k.new([1, 2]); v.erase(v.end, v.begin) }, IndexError],
        [-> { k.new([1]).erase(k.new([1]).begin) }, IndexError],
        [-> { k.new([1]).map! { "x" } }, TypeError],
      ].each_with_index do |(call, error), row|
        next if error == TypeError && !k.method_defined?(:map!)

        assert_raises(error, "#{k} row #{row}") { call.call }
      end
    end
    e = ExportProgress.new
    assert_raises(RangeError) { e.current = -1 }
    assert_raises(RangeError) { e.total = -(2**70) }
    assert_equal [0, 1], [e.current, e.total]
  end

  def test_vector_methods_keep_their_results
    [FloatVector, IntVector].each do |k|
      v = k.new([1, 2, 3])
      v.insert(3, 4, 5) # at the end: appended, nothing dropped
      v.insert(1, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17) # more values than the spare capacity
      v.unshift(5, 6)
      assert_equal [5, 6, 1, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 2, 3, 4, 5], v.to_a
      assert_equal [5, 6], v[0, 2**62 - 5].to_a.first(2)
      assert_equal [2, 3], k.new([1, 2, 3]).select { |x| x > 1 }.to_a
      assert_equal [1], k.new([1, 2, 3]).reject { |x| x > 1 }.to_a
      assert_equal [3], k.new([1, 2, 3]).reject! { |x| x < 3 }.to_a
      w = k.new([1, 2, 3])
      w[1, 2**62] = k.new([9])
      assert_equal [1, 9], w.to_a
      w[0, 0] = w
      assert_equal [1, 9, 1, 9], w.to_a
      w[5] = 4
      assert_equal [1, 9, 1, 9, 4, 4], w.to_a
      it = w.begin
      assert_equal [1, 9], [it.value, it.next.value]
      assert_equal [4, 9], [w.rbegin.value, w.end.previous(3).value]
      w.erase(w.begin + 1, w.end - 1)
      assert_equal [1, 4], w.to_a
      # A block that empties the vector ends the walk instead of reading freed storage.
      seen = []
      w.each { |x| seen << x; w.clear; w.reserve(64) }
      assert_equal [[1], 0], [seen, w.size]
    end
  end
end
