# Kestrune loaded after another extension of the same generated runtime joins that
# extension's type table instead of making its own.
require "minitest/autorun"

require "swig_neighbour"
TABLE_BEFORE = $swig_runtime_data_type_pointer4
TRACKINGS_BEFORE = SWIG.instance_variable_get(:@__safetrackings__)
require "Kestrune"

class SharedTypeTableTest < Minitest::Test
  def test_kestrune_joins_the_table_of_the_extension_loaded_first
    refute_nil TABLE_BEFORE
    refute_nil TRACKINGS_BEFORE
    assert_same TABLE_BEFORE, $swig_runtime_data_type_pointer4
    assert_same TRACKINGS_BEFORE, SWIG.instance_variable_get(:@__safetrackings__)
    assert_equal 2, Swig_neighbour.linked_extensions
  end

  def test_types_of_one_name_are_one_type_across_the_extensions
    assert Swig_neighbour.holds_settings(Kestrune::SuCacheSettings.new)
    refute Swig_neighbour.holds_settings(nil)
    err = assert_raises(TypeError) { Swig_neighbour.holds_settings(Kestrune::ExportProgress.new) }
    assert_match(/of type SuCacheSettings \*, but got Kestrune::ExportProgress/, err.message)
    assert SWIG.const_defined?(:TYPE_p_SuCacheSettings)
  end
end
