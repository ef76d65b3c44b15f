# An asynchronous export that the process is told to end during (SIGTERM, SIGINT, a plain
# exit), one killed outright, and signal traps that run inside an export's calls into Ruby.
# Each export runs in a child process of its own, with a temporary directory of its own, so
# that whatever it leaves is its doing: the partial package beside the output, its work
# folder under $TMPDIR/OrvexSyncExport. The model is the host stand-in's furnished
# building, just heavy enough that its export takes about a second in the optimised build.
require "minitest/autorun"
require "fileutils"
require "json"
require "open3"
require "rbconfig"
require "tmpdir"

require "sketchup"
require_relative "../ruby/bounded_child"

class ExportStopTest < Minitest::Test
  # Runs one export of the open model and, once it has reached the stage, ends as told:
  # "exit", a signal's name sent to itself, or "none" to let it finish. Prints the stage it
  # ended at.
  #
  # The end must come before the package is written, however fast the export runs, and a
  # signal takes its time to end the process. So the child reads the stage before each
  # tick and ticks no more from the stage before the one it ends at: the export goes on to
  # that stage (none of them needs the main thread to be reached), but not past its next
  # call to the main thread, and it makes two before it writes anything beside the output
  # (the selection given back after the data collection, the thumbnail as the package
  # step begins). One tick lets at most one through. The process's end asks the export to
  # stop before it serves that call.
  CHILD = <<~'RUBY'.freeze
    require "sketchup"
    require "orvex_scripts"
    require "Kestrune"
    STAGES = ["Started", "Preparing", "Build merge mapping", "Build part mapping", "Pre work",
              "Collect Data", "Build cache files", "Build orvexa file", "Build Additional Json"].freeze
    model, out, strategy, stage, how = ARGV
    target = STAGES.index(stage) unless how == "none"
    Sketchup.open_file(model) or abort "the model did not open"
    settings = Kestrune::SuCacheSettings.new
    settings.out_file_path = out
    settings.part_strategy = Integer(strategy)
    Kestrune::MeshConverter.async_export_zizodo(settings) or abort "the export did not start"
    started = false
    ticking = true
    loop do
      now = Kestrune::MeshConverter.get_export_progress.stage
      started ||= !now.empty?
      if started && now.empty?
        break if how == "none"
        abort "the export ended before #{stage}"
      end
      at = STAGES.index(now)
      if target && at
        abort "the export went past its package step without the main thread: #{now}" if at > STAGES.index("Build orvexa file")
        ticking = false if at >= target - 1
        if at >= target
          puts now
          $stdout.flush
          exit 0 if how == "exit"
          Process.kill(how, Process.pid)
          sleep 30 # the signal arrives at once
          abort "#{how} did not end the process"
        end
      end
      Kestrune::MeshConverter.on_tick if ticking
      sleep 0.001
    end
  RUBY

  # Opens a group of the sample house (the selection kept), traps SIGTERM with the body
  # given, and exports. A synchronous export gets the signal from inside its native work
  # (the host's first list of definitions), after it has cleared the open group and before
  # its next call into Ruby gives it back; an asynchronous one from inside a log line that
  # on_tick hands to the scripts. Writes what each export call returned or raised and the
  # open group and selection before and after, the latter once the module's end proc has
  # stopped whatever still ran.
  TRAP_CHILD = <<~'RUBY'.freeze
    require "json"
    results, house, out, strategy, mode, trap_body = ARGV
    record = {}
    host_state = lambda do
      model = Sketchup.active_model
      [(model.active_path || []).map(&:entityID), model.selection.to_a.map(&:entityID).sort]
    end
    # Registered before the module is loaded: runs after its end proc.
    at_exit do
      record["after"] = host_state.call
      File.write(results, JSON.generate(record))
    end
    require "sketchup"
    require "orvex_scripts"
    require "Kestrune"
    require "export_probe"
    Sketchup.open_file(house) or abort "the house did not open"
    model = Sketchup.active_model
    selected = model.selection.to_a
    model.active_path = [model.entities.to_a.find { |e| e.respond_to?(:name) && e.name == "Kitchen table" }]
    model.selection.add(*selected)
    record["before"] = host_state.call
    Signal.trap("TERM") { eval(trap_body) }
    settings = Kestrune::SuCacheSettings.new
    settings.out_file_path = out
    settings.part_strategy = Integer(strategy)
    begin
      if mode == "sync"
        ExportProbe.signal_at("SUModelGetComponentDefinitions", Signal.list.fetch("TERM"))
        record["returned"] = Kestrune::MeshConverter.export_zizodo(settings)
      else
        sent = false
        OrvexScripts.set_result("OrvexMessage", "orvex_puts", proc do
          next if sent

          sent = true
          Process.kill("TERM", Process.pid)
        end)
        Kestrune::MeshConverter.async_export_zizodo(settings) or abort "the export did not start"
        started = false
        loop do
          Kestrune::MeshConverter.on_tick
          stage = Kestrune::MeshConverter.get_export_progress.stage
          started ||= !stage.empty?
          break if started && stage.empty?
          sleep 0.001
        end
        record["returned"] = true
      end
    rescue Exception => e
      record["raised"] = [e.class.name, e.message]
      raise
    end
  RUBY

  # One export of the model file, run to its end where the process may be short of
  # descriptors: all but SPARE of them (under a limit of 256) are in use, as a host may
  # hold them; "-" leaves them be. Prints the result.
  EXPORT_CHILD = <<~'RUBY'.freeze
    require "sketchup"
    require "orvex_scripts"
    require "Kestrune"
    model, out, strategy, json, spare = ARGV
    Sketchup.open_file(model) or abort "the model did not open"
    settings = Kestrune::SuCacheSettings.new
    settings.out_file_path = out
    settings.part_strategy = Integer(strategy)
    settings.with_additional_json = json == "json"
    held = []
    if spare != "-"
      begin
        loop { held << File.open(File::NULL) }
      rescue Errno::EMFILE, Errno::ENFILE
      end
      held.pop(Integer(spare)).each(&:close)
    end
    result = Kestrune::MeshConverter.export_zizodo(settings)
    held.each(&:close)
    puts "result=#{result}"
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

  # Runs the child, killed should it outlive a generous deadline; returns its exit status,
  # what it printed and its debugger output.
  def run_child(stage, how, strategy: 1, model: self.class.model_file)
    printed, log = File.join(@dir, "child.out"), File.join(@dir, "child.log")
    includes = $LOAD_PATH.flat_map { |d| ["-I", d] }
    # The debugger output goes with the child's errors, for the messages of a failure.
    pid = Process.spawn({ "TMPDIR" => @tmp, "ORVEX_DEBUG_LOG" => "-" },
                        RbConfig.ruby, *includes, "-e", CHILD, model, @out, strategy.to_s, stage, how,
                        out: [printed, "w"], err: [log, "w"])
    status = BoundedChild.wait(pid, 120)
    flunk "#{how} at #{stage}: still running after 120 s\n#{tail(File.read(log))}" unless status
    [status, File.read(printed), File.read(log)]
  end

  def tail(log)
    log.lines.last(40).join
  end

  def leftovers_beside_output
    Dir.children(File.dirname(@out))
  end

  # Runs EXPORT_CHILD with the limits given (Process.spawn's rlimit_* options); ended after
  # a generous deadline, so a hang fails the test. Returns its status, its standard output
  # and the converter's log (the debugger output, on standard error). Both are read through
  # pipes, which a file-size limit does not cover.
  def run_export_child(model, strategy:, json: false, spare: "-", limits: {})
    includes = $LOAD_PATH.flat_map { |d| ["-I", d] }
    out_r, out_w = IO.pipe
    err_r, err_w = IO.pipe
    pid = Process.spawn({ "TMPDIR" => @tmp, "ORVEX_DEBUG_LOG" => "-" },
                        RbConfig.ruby, *includes, "-e", EXPORT_CHILD, model, @out, strategy.to_s,
                        json ? "json" : "-", spare.to_s, out: out_w, err: err_w, **limits)
    [out_w, err_w].each(&:close)
    readers = [out_r, err_r].map { |r| Thread.new { r.read.tap { r.close } } }
    deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + 180
    status = nil
    until (status = Process.wait2(pid, Process::WNOHANG)&.last)
      if Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline
        Process.kill("KILL", pid)
        Process.wait(pid)
        flunk "the export child hung:\n#{readers.last.value.lines.last(20).join}"
      end
      sleep 0.05
    end
    [status, *readers.map(&:value)]
  end

  # The converter's lines about the export as a whole (why it failed, what it cleared), as
  # capped_export counts them: all but the traces of its time.
  def export_lines(log)
    log.lines.grep(/\[OrvexConverter Log\] Export: /).reject { |l| l.include?("Export: Cost time") }
  end

  def side_json
    @out.sub(/\.zizodo\z/, ".json")
  end

  # The export is stopped where it is, leaves nothing, and the process ends as it was
  # told to, without waiting the export out (under the address sanitizer too: no export
  # thread reads the model after the process has begun to free it).
  def test_an_export_stops_when_the_process_is_told_to_end
    [["TERM", "Build part mapping", 1, 15],
     ["INT", "Build orvexa file", 2, 2],
     ["exit", "Collect Data", 1, nil]].each do |how, stage, strategy, signal|
      status, printed, log = run_child(stage, how, strategy: strategy)
      label = "#{how} at #{stage}"
      if signal
        assert_equal signal, status.termsig, "#{label}: ended by the signal\n#{printed}#{tail(log)}"
      else
        assert_equal 0, status.exitstatus, "#{label}: a clean exit\n#{printed}#{tail(log)}"
      end
      refute_empty printed, "#{label}: the child reached the stage\n#{tail(log)}"
      assert_includes log, "Export: stopped before its end, as asked", "#{label}: the export was stopped\n#{tail(log)}"
      refute_match(/did not end in time/, log, "#{label}: the process did not wait the export out")
      assert_empty leftovers_beside_output, "#{label}: no package, partial or whole, beside the output"
      assert_empty work_folders, "#{label}: no work folder"
    end
  end

  # Runs the trap child, killed should it outlive a generous deadline; returns its exit
  # status, what it recorded and its output.
  def run_trap_child(strategy, mode, trap_body)
    results = File.join(@dir, "results.json")
    log = File.join(@dir, "trap_child.log")
    includes = $LOAD_PATH.flat_map { |d| ["-I", d] }
    house = File.join(ENV.fetch("ORVEX_SAMPLE_MODELS"), "house.json")
    pid = Process.spawn({ "TMPDIR" => @tmp, "ORVEX_DEBUG_LOG" => "-" }, RbConfig.ruby, *includes, "-e", TRAP_CHILD,
                        results, house, @out, strategy.to_s, mode, trap_body, %i[out err] => [log, "w"])
    status = BoundedChild.wait(pid, 120)
    flunk "#{mode} #{trap_body}: still running after 120 s\n#{File.read(log)}" unless status
    output = File.readlines(log).last(40).join
    [status, File.exist?(results) ? JSON.parse(File.read(results)) : {}, output]
  end

  # A trap that exits or raises while an export is inside one of its calls into Ruby: what
  # it raised comes out of the export call (export_zizodo, or the on_tick that ran the
  # scripts' notice for an asynchronous export) once the export has cleaned up, and the process ends as the trap says. The
  # open group and the selection are given back, and the package is whole or absent.
  def test_a_trap_during_an_export_is_raised_once_the_export_has_cleaned_up
    [["sync", 0, "exit 7", ["SystemExit", "exit"], 7, nil],
     ["sync", 1, "raise 'x'", ["RuntimeError", "x"], 1, nil],
     ["sync", 2, "raise Interrupt", ["Interrupt", "Interrupt"], nil, 2],
     ["async", 1, "exit 7", ["SystemExit", "exit"], 7, nil],
     ["async", 0, "raise Interrupt", ["Interrupt", "Interrupt"], nil, 2]].each do |mode, strategy, body, raised, code, signal|
      label = "#{mode} export, strategy #{strategy}, trap { #{body} }"
      status, record, output = run_trap_child(strategy, mode, body)
      assert_equal raised, record["raised"], "#{label}: raised by the export call\n#{output}"
      refute record.key?("returned"), "#{label}: no result\n#{output}"
      if signal
        assert_equal signal, status.termsig, "#{label}: ended by the signal\n#{output}"
      else
        assert_equal code, status.exitstatus, "#{label}: exit status\n#{output}"
      end
      refute_empty record["before"][0], "#{label}: a group was open"
      assert_equal record["before"], record["after"], "#{label}: open group and selection given back\n#{output}"
      assert_empty work_folders, "#{label}: no work folder"
      left = leftovers_beside_output
      assert_includes [[], [File.basename(@out)]], left, "#{label}: nothing partial beside the output"
      unless left.empty?
        summary, ok = Open3.capture2e(ENV.fetch("ORVEX_PACKAGE_SUMMARY"), @out)
        assert ok.success?, "#{label}: the package is whole\n#{summary}"
        File.delete(@out)
      end
    end
  end

  # A process killed outright leaves its work folder; the next export removes it, but not
  # a folder whose owner still runs (this test process), nor one without an owner's marker.
  def test_the_next_export_removes_the_work_folder_of_a_killed_process
    status, printed, log = run_child("Build orvexa file", "KILL", strategy: 2)
    assert_equal 9, status.termsig, "#{printed}#{tail(log)}"
    assert_equal "Build orvexa file\n", printed, "killed as the package step began"
    abandoned = work_folders
    assert_equal 1, abandoned.size, "the killed export's folder is left"
    assert_empty leftovers_beside_output, "killed before its package step wrote, it left nothing beside the output"

    held = File.join(work_root, "held")
    unmarked = File.join(work_root, "unmarked")
    FileUtils.mkdir_p([held, unmarked])
    File.open(File.join(held, ".owner"), File::WRONLY | File::CREAT) do |marker|
      assert marker.flock(File::LOCK_EX | File::LOCK_NB)
      house = File.join(ENV.fetch("ORVEX_SAMPLE_MODELS"), "house.json")
      status, printed, log = run_child("", "none", strategy: 1, model: house)
      assert status.success?, "#{printed}#{tail(log)}"
    end
    assert File.size?(@out), "the next export wrote its package"
    assert_equal %w[held unmarked], work_folders, "only the killed process's folder is gone"
  end

  # An export killed outright while it writes beside the output (here SIGXFSZ at a file-size
  # limit, whose default action ends the process) leaves its temporary files there; the next
  # export into that folder removes them, but not one that a live process holds, nor any
  # other file.
  def test_the_next_export_removes_the_temporaries_a_killed_export_left_beside_the_output
    house = File.join(ENV.fetch("ORVEX_SAMPLE_MODELS"), "house.json")
    status, printed, log = run_export_child(house, strategy: 0, json: true)
    assert_equal "result=true", printed.strip, log
    package = File.size(@out)
    side = File.size(side_json)
    assert_operator side, :<, package, "a limit between the two ends the export in the package's write"
    FileUtils.rm_f([@out, side_json])

    status, _, log = run_export_child(house, strategy: 0, json: true, limits: { rlimit_fsize: (side + package) / 2 })
    assert_equal Signal.list.fetch("XFSZ"), status.termsig, log
    left = leftovers_beside_output
    assert_operator left.grep(/\A\.~[a-z2-7]{12}\.zizodo\z/).size, :>=, 1, left.inspect
    assert_equal 1, left.grep(/\A\.~[a-z2-7]{12}\.json\z/).size, left.inspect

    folder = File.dirname(@out)
    File.write(File.join(folder, "notes.txt"), "the user's")
    File.open(File.join(folder, ".~heldheldheld.zizodo"), File::WRONLY | File::CREAT) do |held|
      assert held.flock(File::LOCK_EX | File::LOCK_NB)
      status, printed, log = run_export_child(house, strategy: 1, json: true)
      assert_equal "result=true", printed.strip, log
    end
    assert_equal [".~heldheldheld.zizodo", File.basename(@out), File.basename(side_json), "notes.txt"].sort,
                 leftovers_beside_output.sort
    assert_equal ["Export: removed 1 work folder(s) of ended processes.",
                  "Export: removed #{left.size} temporary file(s) of ended processes in #{folder}."],
                 export_lines(log).map { |l| l.chomp.delete_prefix("[OrvexConverter Log] ") }
    assert_empty work_folders, "the killed export's work folder went too"
  end

  # A multi-part export whose process runs out of descriptors (the host holds all but a
  # few): it stops at the first part that cannot be saved, logs that one failure, and
  # leaves nothing, its work folder included. Runs with more and more descriptors to
  # spare, until one has run out at a part; every run must end as the first did.
  def test_an_export_out_of_descriptors_stops_at_its_first_failed_part
    model = Sketchup.write_building_model(@dir, 4, 8, 0.2)  # dozens of parts under strategy 2
    failed_at_a_part = false
    sanitizer_runs = 0
    (1..12).each do |spare|
      status, printed, log = run_export_child(model, strategy: 2, spare: spare, limits: { rlimit_nofile: 256 })
      label = "#{spare} descriptor(s) to spare"
      # The undefined-behaviour sanitizer's type check (vptr) reads the object and its type
      # information through a pipe, and with no descriptor for one it reports a sound object
      # as not of its type, ending the process: such a run tells nothing (and leaves its
      # work folder, as a killed one does).
      if !status.success? && log.include?("which does not point to an object of type")
        sanitizer_runs += 1
        FileUtils.rm_rf(Dir.glob(File.join(work_root, "*")))
        FileUtils.rm_rf(Dir.glob(File.join(File.dirname(@out), "{*,.~*}")))
        next
      end
      assert status.success?, "#{label}\n#{log.lines.last(20).join}"
      failures = export_lines(log)
      assert_empty work_folders, "#{label}: no work folder left"
      if printed.strip == "result=true"
        assert_empty failures, label
        assert_equal [File.basename(@out)], leftovers_beside_output, label
        break
      end
      assert_equal "result=false", printed.strip, label
      assert_equal 1, failures.size, "#{label}: one line for the failure\n#{failures.first(5).join}"
      assert_empty leftovers_beside_output, label
      failed_at_a_part = failures.first.include?("could not be saved")
      break if failed_at_a_part
    end
    # Under the sanitizer the runs short enough of descriptors to fail at a part may all
    # have ended so; the default build always has one.
    assert failed_at_a_part || sanitizer_runs.positive?, "a run ran out of descriptors at a part"
  end
end
