# An asynchronous export that the process is told to end during (SIGTERM, SIGINT, a plain
# exit), and one killed outright. Each export runs in a child process of its own, with a
# temporary directory of its own, so that whatever it leaves is its doing: the partial
# package beside the output, its work folder under $TMPDIR/OrvexSyncExport. The model is
# the host stand-in's furnished building, just heavy enough that its export takes about a
# second in the optimised build.
require "minitest/autorun"
require "fileutils"
require "rbconfig"
require "tmpdir"

require "sketchup"

class ExportStopTest < Minitest::Test
  # Runs one export of the model file and, once it has reached the stage (or a later one),
  # ends as told: "exit", a signal's name sent to itself, or "none" to let it finish. Prints
  # the monotonic clock just before it ends, for the parent to time the exit.
  CHILD = <<~'RUBY'.freeze
    require "sketchup"
    require "orvex_scripts"
    require "Kestrune"
    STAGES = ["Started", "Preparing", "Build merge mapping", "Build part mapping", "Pre work",
              "Collect Data", "Build cache files", "Build orvexa file", "Build Additional Json"].freeze
    model, out, strategy, stage, how = ARGV
    Sketchup.open_file(model) or abort "the model did not open"
    settings = Kestrune::SuCacheSettings.new
    settings.out_file_path = out
    settings.part_strategy = Integer(strategy)
    Kestrune::MeshConverter.async_export_zizodo(settings) or abort "the export did not start"
    started = false
    loop do
      Kestrune::MeshConverter.on_tick
      now = Kestrune::MeshConverter.get_export_progress.stage
      started ||= !now.empty?
      if started && now.empty?
        break if how == "none"
        abort "the export ended before #{stage}"
      end
      if how != "none" && STAGES.index(now).to_i >= STAGES.index(stage)
        puts Process.clock_gettime(Process::CLOCK_MONOTONIC)
        $stdout.flush
        exit 0 if how == "exit"
        Process.kill(how, Process.pid)
        sleep 30 # the signal arrives at once
        abort "#{how} did not end the process"
      end
      sleep 0.001
    end
  RUBY

  def self.model_file
    @model_file ||= begin
      dir = Dir.mktmpdir("export_stop_model")
      Minitest.after_run { FileUtils.rm_rf(dir) }
      Sketchup.write_building_model(dir, 2, 6, 0.2)
    end
  end

  def setup
    @dir = Dir.mktmpdir("export_stop")
    @tmp = File.join(@dir, "tmp")
    FileUtils.mkdir_p(@tmp)
    @out = File.join(@dir, "out", "building.zizodo")
    FileUtils.mkdir_p(File.dirname(@out))
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  def work_root
    File.join(@tmp, "OrvexSyncExport")
  end

  def work_folders
    Dir.exist?(work_root) ? Dir.children(work_root).sort : []
  end

  # Runs the child; returns its exit status, what it printed and the seconds from the
  # moment it ended itself to its exit.
  def run_child(stage, how, strategy: 1, model: self.class.model_file)
    log = File.join(@dir, "child.log")
    includes = $LOAD_PATH.flat_map { |d| ["-I", d] }
    reader, writer = IO.pipe
    # The debugger output goes with the child's errors, for the messages of a failure.
    pid = Process.spawn({ "TMPDIR" => @tmp, "ORVEX_DEBUG_LOG" => "-" },
                        RbConfig.ruby, *includes, "-e", CHILD, model, @out, strategy.to_s, stage, how,
                        out: writer, err: [log, "w"])
    writer.close
    printed = reader.read
    reader.close
    _, status = Process.wait2(pid)
    ended = Process.clock_gettime(Process::CLOCK_MONOTONIC)
    told = Float(printed, exception: false)
    [status, "#{printed}#{File.readlines(log).last(40).join}", told && ended - told]
  end

  def leftovers_beside_output
    Dir.children(File.dirname(@out))
  end

  # The export is stopped where it is, leaves nothing, and the process ends as it was
  # told to, without waiting the export out (under the address sanitizer too: no export
  # thread reads the model after the process has begun to free it).
  def test_an_export_stops_when_the_process_is_told_to_end
    [["TERM", "Build part mapping", 1, 15],
     ["INT", "Build orvexa file", 2, 2],
     ["exit", "Collect Data", 1, nil]].each do |how, stage, strategy, signal|
      status, output, seconds = run_child(stage, how, strategy: strategy)
      label = "#{how} at #{stage}"
      if signal
        assert_equal signal, status.termsig, "#{label}: ended by the signal\n#{output}"
      else
        assert_equal 0, status.exitstatus, "#{label}: a clean exit\n#{output}"
      end
      refute_nil seconds, "#{label}: the child reached the stage\n#{output}"
      # Generous: a stopped export ends at once, the whole export takes seconds and the
      # exit bound is 15.
      assert_operator seconds, :<, 10, "#{label}: ended promptly"
      assert_empty leftovers_beside_output, "#{label}: no package, partial or whole, beside the output"
      assert_empty work_folders, "#{label}: no work folder"
    end
  end

  # A process killed outright leaves its work folder; the next export removes it, but not
  # a folder whose owner still runs (this test process), nor one without an owner's marker.
  def test_the_next_export_removes_the_work_folder_of_a_killed_process
    status, output, = run_child("Build orvexa file", "KILL", strategy: 2)
    assert_equal 9, status.termsig, output
    abandoned = work_folders
    assert_equal 1, abandoned.size, "the killed export's folder is left"
    Dir.children(File.dirname(@out)).each { |f| File.delete(File.join(File.dirname(@out), f)) }

    held = File.join(work_root, "held")
    unmarked = File.join(work_root, "unmarked")
    FileUtils.mkdir_p([held, unmarked])
    File.open(File.join(held, ".owner"), File::WRONLY | File::CREAT) do |marker|
      assert marker.flock(File::LOCK_EX | File::LOCK_NB)
      house = File.join(ENV.fetch("ORVEX_SAMPLE_MODELS"), "house.json")
      status, output, = run_child("", "none", strategy: 1, model: house)
      assert status.success?, output
    end
    assert File.size?(@out), "the next export wrote its package"
    assert_equal %w[held unmarked], work_folders, "only the killed process's folder is gone"
  end
end
