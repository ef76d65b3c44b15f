# The test port from Ruby: a real UDP client sends command texts, Pellicor.run_test runs
# them on this (the main) thread against the host's Ruby API and the scripts stand-in,
# and the client gets "All Done" once the queue is empty.
require "open3"
require "rbconfig"
require "socket"
require "tempfile"
require_relative "pellicor_helper"
require_relative "../ruby/hostile_paths"

class TestPellicorPort < Minitest::Test
  include PellicorHelper
  include HostilePaths

  # The port is process-wide and its timing-log path fixed at its start, so the whole
  # file shares one temporary directory and one port.
  LOG_TMP = Dir.mktmpdir("pellicor_port")
  ENV["TMPDIR"] = LOG_TMP
  Minitest.after_run { FileUtils.rm_rf(LOG_TMP) }

  # Sketchup.open_file records the paths it is given.
  module RecordOpenFile
    attr_accessor :opened

    def open_file(path)
      (@opened ||= []) << path
      super
    end
  end
  Sketchup.singleton_class.prepend(RecordOpenFile)

  ALL_DONE = "All Done\0".b

  def setup
    super
    @port = Pellicor.enable_test_port("127.0.0.1", 0)
    Sketchup.opened = []
    @client = UDPSocket.new
    @client.bind("127.0.0.1", 0)
  end

  def teardown
    @client.close
    super
  end

  def send_text(text, client = @client)
    client.send(text, 0, "127.0.0.1", @port)
  end

  # Polls run_test as the scripts do until the client is answered.
  def run_until_all_done(client = @client)
    deadline = Time.now + 10
    loop do
      Pellicor.run_test
      begin
        reply, = client.recvfrom_nonblock(100)
        return reply
      rescue IO::WaitReadable
        flunk "no All Done within 10 s" if Time.now > deadline
        sleep 0.001
      end
    end
  end

  def command_calls
    OrvexScripts.calls.select { |c| c.receiver == "$orvexConverter_cmdImplement" }.map { |c| [c.method, *c.args] }
  end

  def log_text
    files = Dir.glob(File.join(LOG_TMP, "test_time_data", "*.csv"))
    assert_equal 1, files.size, "one timing log per server start"
    File.binread(files.first)
  end

  def test_second_enable_keeps_the_running_port
    assert_kind_of Integer, @port
    assert_equal @port, Pellicor.enable_test_port("127.0.0.1", 0)
    assert_equal @port, Pellicor.enable_test_port
  end

  def test_each_command_reaches_the_scripts
    [
      ["StartSync", [[:start]]],
      ["StopSync", [[:stop]]],
      ["SyncLight", [[:view_switch, false], [:view_switch, true]]],
      ["SyncScenes", [[:send_scenes]]]
    ].each do |text, calls|
      OrvexScripts.clear_calls
      send_text(text)
      assert_equal ALL_DONE, run_until_all_done, text
      assert_equal calls.map { |m, *a| [m.to_s, *a] }, command_calls, text
    end
    assert_match(/StartSyncTime:, [0-9.e+-]+, \r\nStopSyncTime:, [0-9.e+-]+, \r\n/, log_text)
  end

  def test_open_scene_hands_a_utf8_path_to_the_host
    path = File.join(@tmp, "h\u00fctte #{rand(1 << 20)}.json")
    File.write(path, JSON.generate("format" => "orvex-host-model", "version" => 1,
                                   "entities" => { "faces" => [square(3)] }))
    before = Sketchup.active_model
    send_text("OpenScene:#{path}".b)
    assert_equal ALL_DONE, run_until_all_done
    assert_equal [path], Sketchup.opened
    assert_equal Encoding::UTF_8, Sketchup.opened.first.encoding
    refute_equal before, Sketchup.active_model, "the file was opened"

    # Without the colon the command still runs, with an empty path; with a bare colon it
    # names no command.
    send_text("OpenScene:")
    send_text("OpenScene")
    assert_equal ALL_DONE, run_until_all_done
    assert_equal [path, ""], Sketchup.opened
  end

  # A name the host cannot open as a model: refused at once on the main thread (a FIFO or a
  # device would hold run_test, and the host with it), the command logged as failed with
  # the reason on the console, and All Done still sent.
  def test_open_scene_of_a_hostile_path_fails_at_once
    cases = hostile_paths(@tmp)
    with_fifo_watchdog(@tmp) do
      cases.each do |label, path|
        Sketchup.opened = []
        out = nil
        taken = seconds_taken do
          out, = capture_subprocess_io do
            send_text("OpenScene:#{path}")
            assert_equal ALL_DONE, run_until_all_done, label
          end
        end
        assert_operator taken, :<, HANG_GUARD, "#{label}: run_test held the main thread"
        assert_equal [path], Sketchup.opened, label
        assert_includes out, "Test command OpenScene failed: the host could not open \"#{path}\"", label
        assert_match(/(\A|\r\n)OpenSceneFailed:, [0-9.e+-]+, \r\n\z/, log_text, label)
      end
    end
  end

  def test_a_ruby_error_in_a_command_is_logged_as_failed_and_serving_goes_on
    OrvexScripts.raise_on("$orvexConverter_cmdImplement", "start", RuntimeError, times: 1)
    send_text("StartSync")
    out, = capture_subprocess_io { assert_equal ALL_DONE, run_until_all_done }
    assert_match(/Test command StartSync failed: RuntimeError: \$orvexConverter_cmdImplement.start failed/, out)
    assert_match(/StartSyncFailed:, [0-9.e+-]+, \r\n\z/, log_text)

    send_text("StartSync")
    assert_equal ALL_DONE, run_until_all_done
    assert_match(/StartSyncFailed:, [0-9.e+-]+, \r\nStartSyncTime:, [0-9.e+-]+, \r\n\z/, log_text)
    assert OrvexScripts.calls_to("$orvexConverter_cmdImplement", "start").size == 2
  end

  # Standard output (the native side writes to file descriptor 1) goes to a file that the
  # block can read while it runs.
  def with_console
    file = Tempfile.new("console")
    saved = $stdout.dup
    $stdout.reopen(file)
    yield -> { File.binread(file.path) }
  ensure
    $stdout.reopen(saved)
    saved.close
    file.close!
  end

  # Sends each [text, client] and returns once all are in the command queue: the drain
  # task prints "stop process" as it lets go of the received texts, so one printed after
  # the last text's "Data:" line comes after that text was parsed.
  def send_and_wait_queued(*sends)
    with_console do |console|
      sends.each { |text, client| send_text(text, client || @client) }
      data_line = "Data: #{sends.last.first}\n".b
      deadline = Time.now + 10
      loop do
        out = console.call
        at = out.rindex(data_line)
        break if at && out.index("stop process\n", at)

        flunk "not queued within 10 s: #{out}" if Time.now > deadline
        sleep 0.001
      end
    end
  end

  def no_reply?(client)
    client.recvfrom_nonblock(100, exception: false) == :wait_readable
  end

  def test_three_commands_make_one_batch
    path = File.join(@tmp, "missing.json")
    send_and_wait_queued(["OpenScene:#{path}"], ["SyncLight"], ["StartSync"])
    2.times do
      Pellicor.run_test
      assert no_reply?(@client), "no reply before the last command ran"
    end
    Pellicor.run_test
    assert_equal ALL_DONE, @client.recvfrom(100).first
    assert_equal [path], Sketchup.opened
    assert_equal [["view_switch", false], ["view_switch", true], ["start"]], command_calls
    # The file is missing: the scene is not open, so its command is logged as failed.
    assert_match(/\r\nOpenSceneFailed:, [^,]+, SyncLightTime:, [^,]+, StartSyncTime:, [^,]+, \r\n\z/,
                 "\r\n#{log_text}")
  end

  def test_the_reply_goes_to_the_latest_sender
    other = UDPSocket.new
    other.bind("127.0.0.1", 0)
    send_and_wait_queued(["StopSync"], ["SyncScenes", other])
    2.times { Pellicor.run_test }
    assert_equal ALL_DONE, other.recvfrom(100).first
    assert no_reply?(@client), "only the latest sender is answered"
    assert_equal %w[stop send_scenes], command_calls.map(&:first)
  ensure
    other&.close
  end

  # A fresh interpreter, so that nothing has enabled the port.
  def ruby_child(script)
    includes = $LOAD_PATH.flat_map { |d| ["-I", d] }
    Open3.capture3(RbConfig.ruby, *includes, "-e", script)
  end

  def test_run_test_before_enable_test_port_does_nothing
    out, err, status = ruby_child(<<~RUBY)
      require "orvex_scripts"
      require "Pellicor"
      before = OrvexScripts.calls.size
      p Pellicor.run_test
      p OrvexScripts.calls.size - before
    RUBY
    assert status.success?, err
    assert_equal "nil\n0\n", out
  end

  def test_the_default_port_listens_on_loopback_only
    probe = UDPSocket.new
    begin
      probe.bind("0.0.0.0", 12_551)
    rescue Errno::EADDRINUSE
      skip "port 12551 is taken on this machine"
    ensure
      probe.close
    end
    out, err, status = ruby_child(<<~RUBY)
      require "orvex_scripts"
      require "Pellicor"
      p Pellicor.enable_test_port
      puts File.readlines("/proc/net/udp").map { |l| l.split[1] }.grep(/:3107\\z/)
    RUBY
    assert status.success?, err
    lines = out.lines.map(&:chomp)
    skip "port 12551 was taken meanwhile" if lines.first == "nil"
    assert_includes lines, "12551"
    assert_includes lines, "0100007F:3107", "bound to 127.0.0.1"
    refute_includes lines, "00000000:3107", "not bound to every address"
  end

  def test_bad_addresses_and_ports_are_refused
    assert_raises(ArgumentError) { Pellicor.enable_test_port("localhost") }
    assert_raises(ArgumentError) { Pellicor.enable_test_port("127.0.0.1", 0, 1) }
    assert_raises(RangeError) { Pellicor.enable_test_port("127.0.0.1", 70_000) }
    assert_raises(TypeError) { Pellicor.enable_test_port(12_551) }
  end
end
