# frozen_string_literal: true

require "minitest/autorun"
require "json"
require "tmpdir"
require "orvex_scripts"
require_relative "../ruby/bounded_child"

class OrvexScriptsTest < Minitest::Test
  def setup
    OrvexScripts.reset!
  end

  # Every entry point the extensions use, in one sweep: each is recorded under the name
  # the extension reaches it by, with its arguments, and gives its default result.
  def test_every_entry_point_is_recorded_with_its_default_result
    model = Object.new
    results = [
      OrvexMessage.orvex_puts("line", 0),
      OrvexRizuVizo.stop_on_exception("RENDERING_ERROR"),
      OrvexRizuVizo.show_waiting_live_pause,
      OrvexInfoTrans.get_texture_dir(model),
      OrvexInfoTrans.add_material_to_map_C(12),
      OrvexConv::SYNC_PROTOCOL.model_file_identifier,
      CHelper.getOrvexPdll,
      CHelper.getPBdll,
      $orvexConverter_cmdImplement.on_start_done(1.25),
      $orvexConverter_cmdImplement.start,
      $orvexConverter_cmdImplement.view_switch(false),
      $orvexConverter_cmdImplement.view_switch(true),
      $orvexConverter_cmdImplement.send_scenes,
      $orvexConverter_cmdImplement.stop
    ]
    assert_equal [
      ["OrvexMessage", "orvex_puts", ["line", 0]],
      ["OrvexRizuVizo", "stop_on_exception", ["RENDERING_ERROR"]],
      ["OrvexRizuVizo", "show_waiting_live_pause", []],
      ["OrvexInfoTrans", "get_texture_dir", [model]],
      ["OrvexInfoTrans", "add_material_to_map_C", [12]],
      ["OrvexConv::SYNC_PROTOCOL", "model_file_identifier", []],
      ["CHelper", "getOrvexPdll", []],
      ["CHelper", "getPBdll", []],
      ["$orvexConverter_cmdImplement", "on_start_done", [1.25]],
      ["$orvexConverter_cmdImplement", "start", []],
      ["$orvexConverter_cmdImplement", "view_switch", [false]],
      ["$orvexConverter_cmdImplement", "view_switch", [true]],
      ["$orvexConverter_cmdImplement", "send_scenes", []],
      ["$orvexConverter_cmdImplement", "stop", []]
    ], OrvexScripts.calls.map { |c| [c.receiver, c.method, c.args] }

    texture_dir = results[3]
    assert_kind_of String, texture_dir
    assert File.directory?(texture_dir), "the texture folder exists when it is handed out"
    assert texture_dir.end_with?("/"), "the folder ends with a separator, as the product's scripts give it"
    assert_nil results[5], "an unsaved model has no file identifier"
    assert_kind_of String, results[6]
    assert_kind_of String, results[7]
    assert_equal 1.25, $orvexConverter_cmdImplement.last_start_done
    refute $orvexConverter_cmdImplement.running
  end

  def test_results_are_settable_and_a_proc_sees_the_arguments
    OrvexScripts.texture_dir = "/textures/here"
    OrvexScripts.model_file_identifier = "house.skp"
    OrvexScripts.plugin_library = "/opt/libOrvexPlugin.so"
    OrvexScripts.progress_library = "/opt/libprogress.so"
    OrvexScripts.set_result("OrvexInfoTrans", :add_material_to_map_C, ->(id) { id * 2 })

    assert_equal "/textures/here", OrvexInfoTrans.get_texture_dir(nil)
    assert_equal "house.skp", OrvexConv::SYNC_PROTOCOL.model_file_identifier
    assert_equal "/opt/libOrvexPlugin.so", CHelper.getOrvexPdll
    assert_equal "/opt/libprogress.so", CHelper.getPBdll
    assert_equal 42, OrvexInfoTrans.add_material_to_map_C(21)

    OrvexScripts.model_file_identifier = 5
    assert_equal 5, OrvexConv::SYNC_PROTOCOL.model_file_identifier, "a wrong type is handed out as set"
  end

  def test_a_method_told_to_raise_raises_as_told_and_is_still_recorded
    OrvexScripts.raise_on("OrvexMessage", "orvex_puts", IOError.new("closed"), times: 2)
    OrvexScripts.raise_on("$orvexConverter_cmdImplement", :on_start_done, TypeError)

    2.times do
      error = assert_raises(IOError) { OrvexMessage.orvex_puts("x", 0) }
      assert_equal "closed", error.message
    end
    assert_nil OrvexMessage.orvex_puts("x", 0), "two times only"
    3.times { assert_raises(TypeError) { $orvexConverter_cmdImplement.on_start_done(1.0) } }
    assert_equal 6, OrvexScripts.calls.size

    OrvexScripts.stop_raising("$orvexConverter_cmdImplement", :on_start_done)
    assert_nil $orvexConverter_cmdImplement.on_start_done(2.0)
  end

  # A session that runs for hours logs a few lines at every update: the record keeps the
  # latest calls and counts the ones it let go.
  def test_the_record_keeps_the_latest_calls
    OrvexScripts.max_calls = 10
    25.times { |i| OrvexMessage.orvex_puts("line #{i}", 0) }
    assert_equal (15..24).map { |i| ["line #{i}", 0] }, OrvexScripts.calls_to("OrvexMessage", "orvex_puts")
    assert_equal 15, OrvexScripts.dropped_calls
    OrvexScripts.max_calls = 4
    assert_equal ["line 21", "line 24"], OrvexScripts.calls.map { |c| c.args[0] }.values_at(0, -1)
    assert_equal 21, OrvexScripts.dropped_calls

    OrvexScripts.reset!
    assert_equal OrvexScripts::MAX_CALLS, OrvexScripts.max_calls
    assert_equal 0, OrvexScripts.dropped_calls
  end

  def test_reset_restores_the_command_object_globals_results_and_failures
    $orvexConverter_cmdImplement = nil
    $orvexConverter_material_map["m"] = 1
    $orvexConverter_faceNumber = 99
    OrvexScripts.model_file_identifier = "x.skp"
    OrvexScripts.raise_on("CHelper", "getPBdll")
    OrvexMessage.orvex_puts("x", 0)

    OrvexScripts.reset!
    assert_empty OrvexScripts.calls
    assert_respond_to $orvexConverter_cmdImplement, :on_start_done
    assert_equal({}, $orvexConverter_material_map)
    [$orvexConverter_newElementsTree, $orvexConverter_uniqueAddElementIdMap,
     $orvexConverter_mergeNodeInstance, $orvexConverter_uniqueFaceIdMap].each { |h| assert_equal({}, h) }
    assert_equal 0, $orvexConverter_faceNumber
    assert_equal 0, $orvexConverter_modelPtr
    assert_equal true, $orvexConverter_connectionStatus
    assert_nil OrvexConv::SYNC_PROTOCOL.model_file_identifier
    assert_kind_of String, CHelper.getPBdll
  end

  def test_calls_go_to_the_log_file_as_json_lines_when_one_is_named
    Dir.mktmpdir do |dir|
      path = File.join(dir, "scripts.log")
      ENV["ORVEX_SCRIPTS_LOG"] = path
      begin
        OrvexMessage.orvex_puts("zé\xFF".b, 0)
        $orvexConverter_cmdImplement.on_start_done(0.5)
        OrvexInfoTrans.get_texture_dir(Object.new)
      ensure
        ENV.delete("ORVEX_SCRIPTS_LOG")
      end
      lines = File.readlines(path).map { |l| JSON.parse(l) }
      assert_equal %w[orvex_puts on_start_done get_texture_dir], lines.map { |l| l["method"] }
      assert_equal ["zé\uFFFD", 0], lines[0]["args"], "bytes that are not UTF-8 are replaced, not fatal"
      assert_equal [0.5], lines[1]["args"]
      assert_match(/#<Object/, lines[2]["args"][0])
    end
  end

  # The log is named from outside and written at every call. A FIFO nobody reads, a link
  # to another file, a folder, a missing folder, a device, and a write that fails (a file
  # at the size limit, as a full disk) each give one line on standard error and no log,
  # never a wait or an error for the extension that called. Each case runs in a child
  # with a deadline, so a log that waits fails the case instead of holding the suite.
  def test_a_log_that_cannot_be_used_gives_one_line_and_never_fails_a_call
    Dir.mktmpdir do |dir|
      File.mkfifo(File.join(dir, "fifo"))
      File.write(File.join(dir, "victim"), "keep me")
      File.symlink(File.join(dir, "victim"), File.join(dir, "link"))
      Dir.mkdir(File.join(dir, "folder"))
      File.write(File.join(dir, "full"), "x" * 100)
      cases = {
        File.join(dir, "fifo") => nil, File.join(dir, "link") => nil, File.join(dir, "folder") => nil,
        File.join(dir, "missing", "scripts.log") => nil, "/dev/full" => nil,
        File.join(dir, "full") => -> { Signal.trap("XFSZ", "IGNORE"); Process.setrlimit(:FSIZE, 100) }
      }
      cases.each do |path, limit|
        err = File.join(dir, "stderr")
        status = run_with_deadline(10) do
          $stderr.reopen(err, "w")
          $stderr.sync = true
          limit&.call
          ENV["ORVEX_SCRIPTS_LOG"] = path
          2.times { OrvexMessage.orvex_puts("line", 0) }
        end
        assert_equal 0, status, "#{path}: every call returns"
        assert_equal ["ORVEX_SCRIPTS_LOG: #{path} is not used: "], File.readlines(err).map { |l| l[/\A.*is not used: /] },
                     "#{path}: one line on standard error"
      end
      assert_equal "keep me", File.read(File.join(dir, "victim"))
      assert_equal "x" * 100, File.read(File.join(dir, "full"))
      refute File.exist?(File.join(dir, "missing"))
    end
  end

  private

  # Runs the block in a child; its exit status (1 when it raised), or nil when it was still
  # running at the deadline and was killed.
  def run_with_deadline(seconds)
    pid = fork do
      yield
      exit!(0)
    rescue Exception # rubocop:disable Lint/RescueException
      exit!(1)
    end
    BoundedChild.wait(pid, seconds)&.exitstatus
  end
end
