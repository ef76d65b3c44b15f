# frozen_string_literal: true

# The converter's log lines as the scripts receive them.
require "minitest/autorun"
require "orvex_scripts"
require "conversion_probe"

class ConverterLogTest < Minitest::Test
  def setup
    ConversionProbe.drain while ConversionProbe.pending.positive?
    OrvexScripts.reset!
    ConversionProbe.capture_debug_output
  end

  def puts_calls
    OrvexScripts.calls_to("OrvexMessage", "orvex_puts")
  end

  def test_a_line_reaches_orvex_puts_as_utf8_at_the_next_drain
    ConversionProbe.converter_log("abc")
    assert_equal "[OrvexConverter Log] abc\n", ConversionProbe.debug_output
    assert_empty puts_calls, "nothing reaches the scripts before the drain"

    assert_equal 1, ConversionProbe.drain
    assert_equal [["abc", 0]], puts_calls
    assert_equal Encoding::UTF_8, puts_calls[0][0].encoding
  end

  def test_non_ascii_text_arrives_as_the_same_characters
    ConversionProbe.converter_log("Türme 塔".b)
    ConversionProbe.drain
    assert_equal [["Türme 塔", 0]], puts_calls
    assert puts_calls[0][0].valid_encoding?
  end

  def test_an_embedded_nul_cuts_the_text
    ConversionProbe.post_log_to_ruby("before\0after")
    ConversionProbe.converter_log("log\0rest")
    ConversionProbe.drain
    assert_equal [["before", 0], ["log", 0]], puts_calls
    assert_equal "[OrvexConverter Log] log\n", ConversionProbe.debug_output
  end

  def test_a_raising_orvex_puts_is_reported_and_the_next_task_runs
    OrvexScripts.raise_on("OrvexMessage", "orvex_puts", IOError.new("console closed"), times: 1)
    ConversionProbe.converter_log("first")
    ConversionProbe.converter_log("second")

    assert_equal 2, ConversionProbe.drain
    assert_equal [["first", 0], ["second", 0]], puts_calls
    assert_includes ConversionProbe.debug_output,
                    "[OrvexConverter Log] OrvexMessage.orvex_puts failed: IOError: console closed\n"
    assert_nil $!, "no Ruby error is left pending"
    assert_equal 0, ConversionProbe.pending

    # The process goes on as before: more lines, more drains, the interpreter intact.
    ConversionProbe.converter_log("third")
    ConversionProbe.drain
    assert_equal ["first", "second", "third"], puts_calls.map(&:first)
    GC.start
  end

  def test_a_scripts_module_without_orvex_puts_does_not_stop_the_drain
    OrvexMessage.singleton_class.send(:alias_method, :saved_orvex_puts, :orvex_puts)
    OrvexMessage.singleton_class.send(:remove_method, :orvex_puts)
    begin
      ConversionProbe.converter_log("nowhere to go")
      ConversionProbe.post_log_to_ruby("nor this")
      assert_equal 2, ConversionProbe.drain
      assert_equal 2, ConversionProbe.debug_output.scan("NoMethodError").size
    ensure
      OrvexMessage.singleton_class.send(:alias_method, :orvex_puts, :saved_orvex_puts)
    end
  end
end
