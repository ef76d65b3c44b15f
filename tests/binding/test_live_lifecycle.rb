# Start, stop and the status thread as the scripts see them: the renderer's answers
# scripted through the sync-server program, the status thread polling every 20 ms (its
# internal setting, read from the environment when live sync starts), the scripts'
# notices arriving at on_tick, and the debugger output read back from its file.
require "minitest/autorun"
require "fileutils"
require "rbconfig"
require "tmpdir"

DEBUG_LOG = File.join(Dir.mktmpdir("kestrune_live"), "debug.log")
# After the tests; the extension may still trace while it stops, into the open file.
Minitest.after_run { FileUtils.rm_rf(File.dirname(DEBUG_LOG)) }
ENV["ORVEX_DEBUG_LOG"] = DEBUG_LOG
ENV["ORVEX_LIVE_STATUS_INTERVAL_MS"] = "20"

require "sketchup"
require "orvex_scripts"
require "Kestrune"
require_relative "live_helper"
require_relative "../ruby/bounded_child"

class LiveLifecycleTest < Minitest::Test
  include Kestrune
  include LiveHelper

  def type_message(argn, type, value, method)
    "Expected argument #{argn} of type #{type}, but got #{value.class} #{value.inspect}\n\tin SWIG method '#{method}'"
  end

  # Runs script in an interpreter of its own, on this suite's load path, its debugger output
  # going to log; one that has not ended after `seconds` (far beyond what any script here
  # takes under the address sanitizer on a busy machine) is killed and fails the test.
  # Spawned and waited for without reader threads of our own: this process's threads are
  # what the other tests look at.
  def run_in_own_interpreter(script, log, seconds: 120, env: {})
    output = "#{log}.output"
    includes = $LOAD_PATH.flat_map { |d| ["-I", d] }
    pid = Process.spawn(env.merge("ORVEX_DEBUG_LOG" => log), RbConfig.ruby, *includes, "-e", script,
                        %i[out err] => [output, "w"])
    status = BoundedChild.wait(pid, seconds)
    flunk "still running after #{seconds} s: a call waits for ever\n#{File.read(output)}" unless status
    assert status.success?, "#{status.inspect}\n#{File.read(output)}"
  end

  # An export left running as the interpreter ends is stopped, or has finished first: it
  # leaves its package whole or not at all, and nothing else beside it but `others`.
  def assert_whole_or_absent(package, log_text, others)
    left = Dir.children(File.dirname(package)) - others
    if log_text.include?("Export: stopped before its end, as asked")
      assert_empty left, "a stopped export leaves nothing"
      return
    end
    assert_equal [File.basename(package)], left, "a finished export leaves its package alone"
    check = "#{package}.check"
    # Without the sanitizer runtime the address build preloads for the extensions.
    whole = system({ "LD_PRELOAD" => nil }, "python3", "-c", <<~PY, package, %i[out err] => [check, "w"])
      import json, sys, zipfile
      with zipfile.ZipFile(sys.argv[1]) as z:
          bad = z.testzip()
          assert bad is None, "bad entry: " + bad
          json.loads(z.read("manifest.json").decode("utf-8"))
    PY
    assert whole, "the package is whole:\n#{File.read(check)}"
  end

  def setup
    @renderer = Renderer.new
    OrvexScripts.reset!
    assert Sketchup.open_file(HOUSE)
    @model = Sketchup.active_model
    MeshConverter.on_new_scene
    assert_equal "", MeshConverter.on_pre_start
    MeshConverter.set_live(true)
    @log_start = File.exist?(DEBUG_LOG) ? File.size(DEBUG_LOG) : 0
  end

  def teardown
    MeshConverter.on_shutdown
    MeshConverter.set_live(false)
    @renderer.stop
  end

  # The debugger output written since this test began.
  def debug_text
    File.exist?(DEBUG_LOG) ? File.binread(DEBUG_LOG)[@log_start..].to_s : ""
  end

  def ticker_exits
    debug_text.scan("ticker_exit").size
  end

  def start_and_sync
    MeshConverter.on_startup
    MeshConverter.on_sync
    tick_until("the first update's report") { start_done_count == 1 }
  end

  def move_reading_chair
    chair = @model.entities.to_a.find { |e| e.respond_to?(:name) && e.name == "Reading chair" }
    chair.transformation = [5, 5, 0]
    MeshConverter.on_node_modified(chair.entityID)
    chair
  end

  def test_argument_checks_of_the_live_methods
    cases = [
      [-> { MeshConverter.on_node_added(5, "x") }, TypeError, type_message(1, "int64_t", "x", "MeshConverter::on_node_added")],
      [-> { MeshConverter.on_node_modified(nil) }, TypeError, type_message(0, "int64_t", nil, "MeshConverter::on_node_modified")],
      [-> { MeshConverter.on_node_deleted(1.5) }, TypeError, type_message(0, "int64_t", 1.5, "MeshConverter::on_node_deleted")],
      [-> { MeshConverter.on_mesh_modified("7") }, TypeError, type_message(0, "int64_t", "7", "MeshConverter::on_mesh_modified")],
      [-> { MeshConverter.on_material_modified(:m) }, TypeError,
       type_message(0, "int64_t", :m, "MeshConverter::on_material_modified")],
      [-> { MeshConverter.on_layers_change({ 1 => 2 }) }, TypeError, "Expected an array"],
      [-> { MeshConverter.on_layers_change(5) }, TypeError, "Expected an array"],
      [-> { MeshConverter.on_layers_change(1, 2) }, ArgumentError, "wrong # of arguments(2 for 1)"],
      [-> { MeshConverter.on_layers_change(["a"]) }, TypeError, nil],
      [-> { MeshConverter.on_node_added(1) }, ArgumentError, "wrong # of arguments(1 for 2)"],
      [-> { MeshConverter.on_sync(1) }, ArgumentError, "wrong # of arguments(1 for 0)"],
      [-> { MeshConverter.on_tick(nil) }, ArgumentError, "wrong # of arguments(1 for 0)"],
      [-> { MeshConverter.on_startup(1, 2) }, ArgumentError, "wrong # of arguments(2 for 0)"],
      [-> { MeshConverter.reset_edit_trans_cache(0) }, ArgumentError, "wrong # of arguments(1 for 0)"],
    ]
    %i[on_commit on_undo on_redo].each do |m|
      cases << [-> { MeshConverter.public_send(m, 1) }, ArgumentError, "wrong # of arguments(1 for 0)"]
    end
    cases.each do |call, error, message|
      err = assert_raises(error) { call.call }
      assert_equal message, err.message if message
    end
    assert_equal 17, cases.size
  end

  # Before a start the gated hooks change nothing and on_sync starts no update; the
  # ungated ones still work.
  def test_hooks_before_the_start
    chair = @model.entities.to_a.find { |e| e.respond_to?(:name) && e.name == "Reading chair" }
    queries = @renderer.queries
    [
      -> { MeshConverter.on_node_added(chair.entityID, 0) },
      -> { MeshConverter.on_node_modified(chair.entityID) },
      -> { MeshConverter.on_node_deleted(chair.entityID) },
      -> { MeshConverter.on_mesh_modified(100) },
      -> { MeshConverter.on_material_modified(1) },
      -> { MeshConverter.on_layers_change([1, 2**40, 3.0]) },
      -> { MeshConverter.on_path_changed },
      -> { MeshConverter.reset_edit_trans_cache },
      -> { MeshConverter.on_new_operation },
      -> { MeshConverter.on_commit },
      -> { MeshConverter.on_undo },
      -> { MeshConverter.on_redo },
      -> { MeshConverter.on_sync },
      -> { MeshConverter.on_tick },
    ].each { |call| assert_nil call.call }
    assert_equal 0, start_done_count
    assert_equal queries, @renderer.queries, "nothing asked the renderer"
    refute_match(/onNodeModified|onNodeDeleted|onMeshModified|onMaterialModified/, debug_text)
    assert_match(/onNewOperation: id: \d+\.\n/, debug_text)
  end

  def test_shutdown_without_a_start_waits_for_nothing
    assert_nil MeshConverter.on_shutdown
    assert_includes debug_text, "[OrvexConverter Log] msSuContext: onShutdown\n"
    assert_equal 0, ticker_exits
    assert_equal 0, MeshConverter.get_sync_state
  end

  # The scripts may give the texture folder without a trailing separator: the live
  # textures still go inside it, and nothing lands beside it in its parent.
  def test_live_textures_land_inside_a_folder_given_without_the_separator
    Dir.mktmpdir("live_textures") do |parent|
      folder = File.join(parent, "textures")
      OrvexScripts.texture_dir = folder
      start_and_sync
      assert_equal ["textures"], Dir.children(parent)
      written = Dir.children(folder)
      refute_empty written.grep(/\A\d+_brick\.png\z/), written.inspect
    end
  end

  def test_a_second_start_while_running_does_nothing
    start_and_sync
    assert_nil MeshConverter.on_startup
    MeshConverter.on_sync
    MeshConverter.on_tick
    assert_equal 1, start_done_count, "no second first update"
    MeshConverter.on_shutdown
    assert_equal 1, ticker_exits, "one status thread, stopped once"
  end

  def test_rendering_twice_then_ok_pauses_once_and_resumes_with_one_update
    start_and_sync
    chair = move_reading_chair
    @renderer.answer("RENDERING", "RENDERING")
    # The pause itself lasts two polls, too short to be sure of seeing it here; its
    # notice stays.
    tick_until("the pause notice") { script_calls("OrvexRizuVizo", "show_waiting_live_pause").size == 1 }
    tick_until("the resume update's report") { start_done_count == 2 }
    refute MeshConverter.is_live_paused
    assert_equal [[]], script_calls("OrvexRizuVizo", "show_waiting_live_pause")
    placed = @renderer.scene["entities"].find { |e| e["path"] == "/0/#{chair.entityID}/Instance" }
    assert_equal [5.0, 5.0, 0.0], placed["position"], "the resume sent the edit"
    # Further "OK"s while not paused change nothing.
    seen = @renderer.queries
    tick_until("two more polls") { @renderer.queries >= seen + 2 }
    assert_equal 2, start_done_count
    assert_empty script_calls("OrvexRizuVizo", "stop_on_exception")
  end

  # An unexpected answer ends the status thread; the scripts hear it at the next tick. A
  # script that raises is logged and the tick goes on with the next task.
  def test_wait_stops_the_status_thread_and_a_raising_script_is_logged
    start_and_sync
    OrvexScripts.raise_on("OrvexRizuVizo", "stop_on_exception", times: 1)
    @renderer.answer("WAIT")
    tick_until("the stop notice") { script_calls("OrvexRizuVizo", "stop_on_exception") == [["WAIT"]] }
    tick_until("the thread's end") { ticker_exits == 1 }
    tick_until("the logged script error") { logged("OrvexRizuVizo.stop_on_exception failed: ") == 1 }
    assert MeshConverter.is_live_on
    refute MeshConverter.is_live_paused
    # Still started: on_sync updates, a second start does nothing, the thread stays gone.
    move_reading_chair
    MeshConverter.on_sync
    tick_until("the sync's report") { start_done_count == 2 }
    MeshConverter.on_startup
    MeshConverter.on_shutdown
    assert_equal 1, ticker_exits
  end

  def test_a_raising_report_of_an_update_is_logged
    OrvexScripts.raise_on("$orvexConverter_cmdImplement", "on_start_done", times: 1)
    MeshConverter.on_startup
    MeshConverter.on_sync
    tick_until("the logged script error") { logged("$orvexConverter_cmdImplement.on_start_done failed: ") == 1 }
    move_reading_chair
    MeshConverter.on_sync
    tick_until("the next report") { start_done_count == 2 }
  end

  def test_a_renderer_that_went_away_stops_the_status_thread
    start_and_sync
    @renderer.stop
    calls = tick_until("the stop notice") do
      seen = script_calls("OrvexRizuVizo", "stop_on_exception")
      seen unless seen.empty?
    end
    # Usually the fences fail first. A renderer that goes away between the status thread's
    # fences and its query leaves the query's own connection error as the state instead.
    assert_equal 1, calls.size
    state = calls.first.first
    assert state == "MS_SERVER_NOT_AVAILABLE" || !%w[OK RENDERING STATUS_NULL WAIT].include?(state),
           "stop notice with #{state.inspect}"
    tick_until("the thread's end") { ticker_exits == 1 }
  end

  def test_with_live_off_the_status_thread_never_asks_the_renderer
    MeshConverter.set_live(false)
    start_and_sync
    seen = @renderer.queries
    # Nothing to wait for: the thread stays silent, so give it a few of its intervals.
    20.times do
      MeshConverter.on_tick
      sleep 0.02
    end
    assert_equal seen, @renderer.queries
    refute MeshConverter.is_live_paused
  end

  # Live sync and an asynchronous export left running when the interpreter ends, started
  # from an end proc of the script's own that runs after the module's first one (as a test
  # runner's does): their threads are stopped and joined before the interpreter goes, the
  # export is asked to stop and waited for (its host calls served meanwhile), and the
  # worker pools are gone.
  def test_threads_left_running_end_with_the_interpreter
    dir = Dir.mktmpdir("kestrune_exit")
    log = File.join(dir, "debug.log")
    package = File.join(dir, "house.zizodo")
    counts = File.join(dir, "threads")
    script = <<~RUBY
      at_exit do
        tasks = -> { Dir.children("/proc/self/task").size }
        before = tasks.call
        at_exit { File.write(#{counts.inspect}, "\#{before} \#{tasks.call}") }
        raise "the house did not open" unless Sketchup.open_file(#{HOUSE.inspect})
        Kestrune::MeshConverter.on_new_scene
        raise "no renderer" unless Kestrune::MeshConverter.on_pre_start == ""
        Kestrune::MeshConverter.set_live(true)
        Kestrune::MeshConverter.on_startup
        settings = Kestrune::SuCacheSettings.new
        settings.out_file_path = #{package.inspect}
        raise "no export" unless Kestrune::MeshConverter.async_export_zizodo(settings)
      end
      require "sketchup"
      require "orvex_scripts"
      require "Kestrune"
    RUBY
    run_in_own_interpreter(script, log)
    text = File.binread(log)
    assert_includes text, "ticker_exit", "the status thread was stopped"
    assert_includes text, "msSuContext: onShutdown"
    refute_match(/not stop in time|not end in time|still in use/, text)
    before, after = File.read(counts).split.map { |n| Integer(n) }
    assert_operator after, :<=, before, "no thread of ours is left"
    assert_includes text, "Export - End and clear", "the export ended and removed its work folder"
    assert_whole_or_absent(package, text, %w[debug.log debug.log.output threads])
  ensure
    FileUtils.rm_rf(dir) if dir
  end

  # The calls that wait for the main thread, made on another Ruby thread while the main
  # thread ticks as the host does: each raises ThreadError at once and changes nothing, and
  # live sync goes on for the main thread. Run in a process of its own, killed should it
  # hang, so that a call that waits for ever fails this test instead of the suite.
  def test_calls_that_wait_for_the_main_thread_refuse_other_threads
    dir = Dir.mktmpdir("kestrune_threads")
    package, results, log = %w[house.zizodo results.json debug.log].map { |f| File.join(dir, f) }
    script = <<~RUBY
      require "json"
      require "sketchup"
      require "orvex_scripts"
      require "Kestrune"
      include Kestrune
      raise "the house did not open" unless Sketchup.open_file(#{HOUSE.inspect})
      MeshConverter.on_new_scene
      raise "no renderer" unless MeshConverter.on_pre_start == ""
      MeshConverter.set_live(true)
      off_main = lambda do |call|
        thread = Thread.new do
          call.call
          nil
        rescue Exception => e
          e
        end
        MeshConverter.on_tick until thread.join(0.005)
        error = thread.value
        [error.class.name, error&.message]
      end
      out = {}
      settings = SuCacheSettings.new
      settings.out_file_path = #{package.inspect}
      out["export_zizodo"] = off_main.call(-> { MeshConverter.export_zizodo(settings) })
      out["export_zizodo file"] = off_main.call(-> { MeshConverter.export_zizodo(#{HOUSE.inspect}, settings) })
      out["async_export_zizodo"] = off_main.call(-> { MeshConverter.async_export_zizodo(settings) })
      out["stage"] = MeshConverter.get_export_progress.stage
      MeshConverter.on_startup
      %w[on_sync on_tick on_path_changed reset_edit_trans_cache on_shutdown].each do |m|
        out[m] = off_main.call(-> { MeshConverter.public_send(m) })
      end
      # Still running: the refused on_shutdown stopped nothing, and on_sync updates.
      out["stopped"] = File.read(#{log.inspect}).match?(/onShutdown|ticker_exit/)
      MeshConverter.on_sync
      MeshConverter.on_shutdown
      File.write(#{results.inspect}, JSON.generate(out))
    RUBY
    run_in_own_interpreter(script, log)
    out = JSON.parse(File.read(results))
    methods = %w[export_zizodo async_export_zizodo on_sync on_tick on_path_changed reset_edit_trans_cache on_shutdown]
    (methods + ["export_zizodo file"]).each do |m|
      name = m.split.first
      assert_equal "ThreadError", out[m][0], m
      assert_match(/\AMeshConverter\.#{name} must be called on the main thread: /, out[m][1])
    end
    assert_equal "", out["stage"]
    refute File.exist?(package), "the refused export wrote nothing"
    assert_equal false, out["stopped"]
    refute_empty @renderer.scene["entities"]
  ensure
    FileUtils.rm_rf(dir) if dir
  end

  # The module loaded on a thread of its own, as a lazy loader does, and then used from the
  # main thread as the host does: both exports write their packages, live sync starts,
  # syncs and stops, and an export left running at exit is stopped and removes its work
  # folder, with the main thread serving it; no drain is refused on the way.
  def test_a_module_loaded_on_another_thread_serves_the_main_thread
    dir = Dir.mktmpdir("kestrune_loaded_elsewhere")
    tmp = File.join(dir, "tmp")
    FileUtils.mkdir_p(tmp)
    sync_package, async_package, left_package, results, log =
      %w[sync.zizodo async.zizodo left.zizodo results.json debug.log].map { |f| File.join(dir, f) }
    script = <<~RUBY
      require "json"
      Thread.new do
        require "sketchup"
        require "orvex_scripts"
        require "Kestrune"
      end.join
      include Kestrune
      raise "the house did not open" unless Sketchup.open_file(#{HOUSE.inspect})
      settings = lambda do |path|
        s = SuCacheSettings.new
        s.out_file_path = path
        s
      end
      out = {}
      out["sync"] = MeshConverter.export_zizodo(settings.call(#{sync_package.inspect}))
      out["async"] = MeshConverter.async_export_zizodo(settings.call(#{async_package.inspect}))
      started = false
      loop do
        MeshConverter.on_tick
        stage = MeshConverter.get_export_progress.stage
        started ||= !stage.empty?
        break if started && stage.empty?
        sleep 0.001
      end
      MeshConverter.on_new_scene
      out["pre_start"] = MeshConverter.on_pre_start
      MeshConverter.set_live(true)
      MeshConverter.on_startup
      MeshConverter.on_sync
      MeshConverter.on_tick
      MeshConverter.on_shutdown
      out["left"] = MeshConverter.async_export_zizodo(settings.call(#{left_package.inspect}))
      File.write(#{results.inspect}, JSON.generate(out))
    RUBY
    run_in_own_interpreter(script, log, env: { "TMPDIR" => tmp })
    out = JSON.parse(File.read(results))
    assert_equal({ "sync" => true, "async" => true, "pre_start" => "", "left" => true }, out)
    [sync_package, async_package].each { |p| assert File.size?(p), "#{File.basename(p)} written" }
    refute_empty @renderer.scene["entities"], "live sync sent the model"
    text = File.binread(log)
    assert_includes text, "msSuContext: onShutdown"
    refute_match(/did not end in time|not stop in time|drain refused/, text)
    work = File.join(tmp, "OrvexSyncExport")
    assert_empty Dir.exist?(work) ? Dir.children(work) : [], "no work folder left"
    assert_whole_or_absent(left_package, text, %w[sync.zizodo async.zizodo results.json debug.log debug.log.output tmp])
  ensure
    FileUtils.rm_rf(dir) if dir
  end
end
