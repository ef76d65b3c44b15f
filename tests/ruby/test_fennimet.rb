# OrvexCommonUtils as the scripts see it, checked through what the telemetry library
# records of each call.
require "minitest/autorun"
require "json"
require "tmpdir"
require "fileutils"

CONSTANTS_ADDED_BY_FENNIMET = begin
  before = Object.constants
  require "Fennimet"
  Object.constants - before
end

class FennimetTest < Minitest::Test
  FLT_MAX = 3.4028234663852886e38

  def setup
    @dir = Dir.mktmpdir("fennimet")
    @record = File.join(@dir, "calls.jsonl")
    ENV["HALLBECK_RECORD_FILE"] = @record
    ENV.delete("HALLBECK_RESULT")
  end

  def teardown
    ENV.delete("HALLBECK_RECORD_FILE")
    ENV.delete("HALLBECK_RESULT")
    FileUtils.remove_entry(@dir)
  end

  def calls
    File.exist?(@record) ? File.readlines(@record).map { |l| JSON.parse(l) } : []
  end

  # The properties the library received from one init call, as {key => [kind, value]}.
  def received(properties)
    OrvexCommonUtils.init_data_tracking(1, "app", properties)
    call = calls.last
    assert_equal "InitDataTracking", call["function"]
    call["properties"].transform_values { |p| [p["kind"], p["value"]] }
  end

  def test_require_defines_only_the_module_and_its_four_functions
    assert_equal [:OrvexCommonUtils], CONSTANTS_ADDED_BY_FENNIMET
    assert_instance_of Module, OrvexCommonUtils
    assert_empty OrvexCommonUtils.constants
    arities = OrvexCommonUtils.singleton_methods(false).sort.to_h { |m| [m, OrvexCommonUtils.method(m).arity] }
    assert_equal({ destroy_data_tracking: 0, flush_data_tracking: 0,
                   init_data_tracking: 3, report_data_tracking: 3 }, arities)
    # module functions: also private instance methods for modules that include it
    assert_equal arities.keys, OrvexCommonUtils.private_instance_methods(false).sort
    assert_empty calls, "loading must not call the library"
  end

  def test_only_the_initialiser_is_exported
    path = ENV.fetch("FENNIMET_PATH")
    out = IO.popen(["nm", "-D", "--defined-only", path], &:read)
    assert $?.success?, "nm failed on #{path}"
    assert_equal ["Init_Fennimet"], out.lines.map { |l| l.split.last }
    # the telemetry library is bound when the extension loads, not looked up later
    needed = IO.popen(["readelf", "-d", path], &:read).scan(/\(NEEDED\).*\[(.+)\]/).flatten
    assert_includes needed, "libHallbeck.so"
  end

  def test_property_values_take_the_kind_of_their_ruby_value
    table = {
      "int" => [7, ["int", 7]],
      "negative" => [-1, ["int", -1]],
      "low bits" => [0xFFFF_FFFF, ["int", -1]],
      "int min" => [2**31, ["int", -2**31]],
      "bignum in a long" => [2**62 + 3, ["int", 3]],
      "float" => [2.5, ["float", 2.5]],
      "narrowed" => [0.1, ["float", [0.1].pack("f").unpack1("f")]],
      "above float range" => [1e300, ["float", "inf"]],
      "below float range" => [-1e300, ["float", "-inf"]],
      "rounds to largest float" => [3.40282350e38, ["float", FLT_MAX]],
      "nil" => [nil, ["text", ""]],
      "true" => [true, ["bool", true]],
      "false" => [false, ["bool", false]],
      "text" => ["hello", ["text", "hello"]],
      "text with nul" => ["ab\0cd", ["text", "ab"]],
      "symbol" => [:sym, nil],
      "array" => [[1], nil],
      "hash" => [{ "a" => 1 }, nil],
      "object" => [Object.new, nil],
      "range" => [1..2, nil],
    }
    got = received(table.transform_values(&:first))
    expected = table.transform_values(&:last).compact
    assert_equal expected, got
  end

  def test_keys_are_texts_up_to_nul_and_the_first_value_stays
    got = received({ "dup\0one" => 1, "dup\0two" => 2, "dup" => 3,
                     "later" => :skipped, "later\0" => "kept" })
    assert_equal({ "dup" => ["int", 1], "later" => ["text", "kept"] }, got)
  end

  def test_a_key_that_is_not_a_string_ends_the_conversion
    assert_equal({ "a" => ["int", 1] }, received({ "a" => 1, :b => 2, "c" => 3 }))
    assert_equal({}, received({ 1 => 1, "c" => 3 }))
    assert_equal({ "b" => ["float", 2.5] }, received({ "a" => :sym, "b" => 2.5 }))
  end

  def test_properties_that_are_not_a_hash_give_an_empty_map
    sub = Class.new(Hash)[{ "a" => 1 }]
    assert_equal({ "a" => ["int", 1] }, received(sub))
    [nil, [["a", 1]], 5, "a=1"].each do |properties|
      assert_equal({}, received(properties), properties.inspect)
    end
  end

  def test_id_keeps_the_low_32_bits_of_ruby_long_conversion
    [[4294967297, 1], [-1, -1], [2**31, -2**31], [2**62 + 7, 7], [3.9, 3], [-3.9, -3]].each do |id, want|
      OrvexCommonUtils.init_data_tracking(id, "app", nil)
      assert_equal want, calls.last["id"], "id #{id}"
    end
    assert_equal "app", calls.last["name"]
  end

  def test_invalid_arguments_raise_before_the_library_is_called
    raising_to_str = Object.new
    def raising_to_str.to_str
      raise KeyError, "from to_str"
    end
    cases = [
      [TypeError, -> { OrvexCommonUtils.init_data_tracking("12", "app", {}) }],
      [TypeError, -> { OrvexCommonUtils.init_data_tracking(nil, "app", {}) }],
      [RangeError, -> { OrvexCommonUtils.init_data_tracking(2**64, "app", {}) }],
      [RangeError, -> { OrvexCommonUtils.init_data_tracking(1e20, "app", {}) }],
      [RangeError, -> { OrvexCommonUtils.init_data_tracking(Float::NAN, "app", {}) }],
      [TypeError, -> { OrvexCommonUtils.init_data_tracking(1, :app, {}) }],
      [ArgumentError, -> { OrvexCommonUtils.init_data_tracking(1, "a\0pp", {}) }],
      [KeyError, -> { OrvexCommonUtils.init_data_tracking(1, raising_to_str, {}) }],
      [RangeError, -> { OrvexCommonUtils.init_data_tracking(1, "app", { "a" => "x" * 40, "big" => 2**64 }) }],
      [TypeError, -> { OrvexCommonUtils.report_data_tracking(nil, {}, true) }],
      [ArgumentError, -> { OrvexCommonUtils.report_data_tracking("e\0", {}, true) }],
      [RangeError, -> { OrvexCommonUtils.report_data_tracking("e", { "s" => "x" * 40, "big" => -2**70 }, true) }],
    ]
    cases.each_with_index do |(error, call), i|
      assert_raises(error, "case #{i}") { call.call }
    end
    assert_empty calls
    # a jump that is not an exception passes through as well
    throwing_to_str = Object.new
    def throwing_to_str.to_str
      throw :out, :thrown
    end
    assert_equal :thrown, catch(:out) { OrvexCommonUtils.report_data_tracking(throwing_to_str, {}, 1) }
    assert_empty calls
    assert_equal 0, OrvexCommonUtils.report_data_tracking("after", { "big" => 2**40 }, true)
    assert_equal [["ReportDataTracking", "after"]], calls.map { |c| [c["function"], c["event"]] }
  end

  def test_flag_is_ruby_truth
    [[nil, false], [false, false], [0, true], ["", true], [true, true], [Object.new, true]].each do |flag, want|
      OrvexCommonUtils.report_data_tracking("event", { "n" => 1 }, flag)
      call = calls.last
      assert_equal [want, "event", { "n" => { "kind" => "int", "value" => 1 } }],
                   [call["flag"], call["event"], call["properties"]], flag.inspect
    end
  end

  def test_library_results_come_back_unchanged_and_calls_arrive_in_order
    assert_equal 0, OrvexCommonUtils.flush_data_tracking
    [-7, 2_147_483_647, -2_147_483_648].each do |result|
      ENV["HALLBECK_RESULT"] = result.to_s
      assert_equal [result] * 4, [OrvexCommonUtils.init_data_tracking(1, "a", {}),
                                  OrvexCommonUtils.report_data_tracking("e", {}, false),
                                  OrvexCommonUtils.flush_data_tracking,
                                  OrvexCommonUtils.destroy_data_tracking]
    end
    functions = calls.map { |c| c["function"] }
    assert_equal ["FlushDataTracking"] + %w[InitDataTracking ReportDataTracking FlushDataTracking DestroyDataTracking] * 3,
                 functions
  end
end
