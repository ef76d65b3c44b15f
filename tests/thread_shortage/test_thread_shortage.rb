# The first export or live start of a process that may start only a few more threads (a
# container's pids limit, RLIMIT_NPROC): pthread_create refuses with EAGAIN once N more
# threads have started. Each case runs in an interpreter of its own, with the refusing
# pthread_create preloaded and armed just before the call: the call fails cleanly (false
# with one log line, or a Ruby error from on_startup) or succeeds with what it could
# start, never aborts or hangs the process; once threads may start again, the same call
# works in the same process, and the process then exits at once with its own exit code.
require "minitest/autorun"
require "fileutils"
require "json"
require "open3"
require "rbconfig"
require "tmpdir"

require "live_helper"
require_relative "../ruby/bounded_child"

class ThreadShortageTest < Minitest::Test
  SHORTAGE_LIB = ENV.fetch("THREAD_SHORTAGE_LIB")
  SUMMARY_TOOL = ENV.fetch("ORVEX_PACKAGE_SUMMARY")
  # The exit code the child ends with once it has printed its report, so that an exit that
  # ends otherwise (an abort, a kill, a crash in the exit's own stop) shows.
  OWN_EXIT = 7
  # Far beyond what a case takes, even under the address sanitizer on a loaded machine:
  # only a call or an exit that waits for ever reaches it.
  CHILD_SECONDS = 150

  # ARGV: the call, N, the package path of the first call, that of the later call. Prints one
  # JSON line: what the armed call gave, the threads refused meanwhile, and what the same
  # call gave with threads to be had again.
  CHILD = <<~'RUBY'.freeze
    require "fiddle"
    require "json"
    require "sketchup"
    require "orvex_scripts"
    require "Kestrune"
    include Kestrune
    call, more, first_out, later_out = ARGV
    shortage = Fiddle::Handle::DEFAULT
    arm = Fiddle::Function.new(shortage["thread_shortage_arm"], [Fiddle::TYPE_LONG], Fiddle::TYPE_VOID)
    disarm = Fiddle::Function.new(shortage["thread_shortage_disarm"], [], Fiddle::TYPE_VOID)
    refused = Fiddle::Function.new(shortage["thread_shortage_refused"], [], Fiddle::TYPE_LONG)
    Sketchup.open_file(File.join(ENV.fetch("ORVEX_SAMPLE_MODELS"), "house.json")) or abort "the house did not open"

    def settings(path, strategy)
      s = SuCacheSettings.new
      s.out_file_path = path
      s.part_strategy = strategy
      s
    end

    def tick_until(seconds)
      deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + seconds
      loop do
        MeshConverter.on_tick
        return true if yield
        return false if Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline
        sleep 0.005
      end
    end

    # What the call gave: "true", "false", or "raised <class>".
    def run(call, out)
      case call
      when "export0" then MeshConverter.export_zizodo(settings(out, 0)).to_s
      when "export1" then MeshConverter.export_zizodo(settings(out, 1)).to_s
      when "async"
        return "false" unless MeshConverter.async_export_zizodo(settings(out, 0))
        started = false
        ended = tick_until(120) do
          stage = MeshConverter.get_export_progress.stage
          started ||= !stage.empty?
          started && stage.empty?
        end
        ended ? "ended" : "did not end"
      when "live"
        done = OrvexScripts.calls_to("$orvexConverter_cmdImplement", "on_start_done").size
        MeshConverter.on_new_scene
        MeshConverter.on_pre_start
        MeshConverter.set_live(true)
        before = Dir.children("/proc/self/task").size
        begin
          MeshConverter.on_startup
        rescue StandardError => e
          return "raised #{e.class}" unless $warm
          # Once the threads of the failed start have ended, nothing of it reaches the
          # scripts any more: a start that stopped what it had started reported it all
          # before it raised.
          reported = OrvexScripts.calls_to("$orvexConverter_cmdImplement", "on_start_done").size
          tick_until(60) { Dir.children("/proc/self/task").size <= before }
          MeshConverter.on_tick
          late = OrvexScripts.calls_to("$orvexConverter_cmdImplement", "on_start_done").size - reported
          return "raised #{e.class}, #{late} late reports"
        end
        MeshConverter.on_sync
        reported = tick_until(120) do
          OrvexScripts.calls_to("$orvexConverter_cmdImplement", "on_start_done").size > done
        end
        MeshConverter.on_shutdown
        reported ? "true" : "no first update"
      end
    end

    # Live sync started once the process has its loops' helpers and pools, so that N counts
    # the start's own threads alone (the update, the proxy waiter, the status thread) and
    # the threads of the process come back to their number once those have ended.
    if call == "warm live"
      run("export0", "#{first_out}.warm.zizodo") == "true" or abort "the warm-up export failed"
      call = "live"
      $warm = true
    end
    arm.call(Integer(more))
    first = run(call, first_out)
    refusals = refused.call
    disarm.call
    later = run(call, later_out)
    puts JSON.generate(first: first, refused: refusals, later: later)
    $stdout.flush
    exit 7
  RUBY

  CALLS = { "export0" => [0, 1, 3, 7], "export1" => [0, 1, 3, 7], "async" => [0, 1, 3, 7], "live" => [0, 1, 3, 7],
            "warm live" => [0, 1, 2] }.freeze

  def setup
    @dir = Dir.mktmpdir("thread_shortage")
    @renderer = LiveHelper::Renderer.new
  end

  def teardown
    @renderer.stop
    FileUtils.rm_rf(@dir)
  end

  # Starts one case's child; its debugger output, standard output and errors go to files
  # of the case's own folder, its temporary directory too.
  def spawn_case(call, more)
    dir = File.join(@dir, "#{call.tr(' ', '_')}_#{more}")
    tmp = File.join(dir, "tmp")
    FileUtils.mkdir_p([tmp, File.join(dir, "out")])
    preload = [ENV["LD_PRELOAD"], SHORTAGE_LIB].compact.reject(&:empty?).join(":")
    includes = $LOAD_PATH.flat_map { |d| ["-I", d] }
    pid = Process.spawn({ "LD_PRELOAD" => preload, "TMPDIR" => tmp, "ORVEX_DEBUG_LOG" => File.join(dir, "debug.log") },
                        RbConfig.ruby, *includes, "-e", CHILD, call, more.to_s,
                        File.join(dir, "out", "first.zizodo"), File.join(dir, "out", "later.zizodo"),
                        out: [File.join(dir, "stdout"), "w"], err: [File.join(dir, "stderr"), "w"])
    { call: call, more: more, dir: dir, pid: pid }
  end

  # Waits for every child of the batch, killing one that outlives the batch's deadline.
  def wait_all(cases)
    deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + CHILD_SECONDS
    cases.each do |c|
      left = [deadline - Process.clock_gettime(Process::CLOCK_MONOTONIC), 0.1].max
      c[:status] = BoundedChild.wait(c[:pid], left)
    end
  end

  def failure_lines(c)
    log = File.join(c[:dir], "debug.log")
    lines = File.exist?(log) ? File.readlines(log, chomp: true) : []
    lines.count { |l| l.include?("[OrvexConverter Log] Export: ") && !l.include?("Export: Cost time") }
  end

  def summary(path)
    out, status = Open3.capture2e(SUMMARY_TOOL, path)
    status.success? ? JSON.parse(out) : "unreadable: #{out}"
  end

  # What went wrong with one case, or nil.
  def fault(c, report)
    output = "#{File.read(File.join(c[:dir], 'stdout'))}#{File.readlines(File.join(c[:dir], 'stderr')).last(30).join}"
    return "hung, killed after #{CHILD_SECONDS} s\n#{output}" if c[:status].nil? && report.nil?
    return "could not exit, killed after #{CHILD_SECONDS} s\n#{output}" if c[:status].nil?
    return "ended by signal #{c[:status].termsig}\n#{output}" if c[:status].signaled?
    return "exit code #{c[:status].exitstatus}, not its own\n#{output}" unless c[:status].exitstatus == OWN_EXIT
    return "no report\n#{output}" unless report

    first = File.join(c[:dir], "out", "first.zizodo")
    later = File.join(c[:dir], "out", "later.zizodo")
    live = c[:call].end_with?("live")
    case report["first"]
    when "true", "ended"
      if File.exist?(first)
        return "the first call's package: #{summary(first)}" unless summary(first) == summary(later)
        return "a successful first export logged a failure" unless failure_lines(c).zero?
      else
        return "the first call gave #{report['first']} but no package" unless live || c[:call] == "async"
        if c[:call] == "async" && failure_lines(c) != 1
          return "the asynchronous export failed without one log line (#{failure_lines(c)})"
        end
      end
    when "false"
      return "the first call failed without one log line (#{failure_lines(c)})" unless failure_lines(c) == 1
      return "a failed export left a package" if File.exist?(first)
    when /\Araised / then
      return "only on_startup may raise: #{report['first']}" unless live
      # What the failed start had started stopped before it raised.
      if c[:call] == "warm live" && !report["first"].end_with?(" 0 late reports")
        return "a failed start went on after it raised: #{report['first']}"
      end
    else return "the first call gave #{report['first']}"
    end
    return "the later call gave #{report['later']}\n#{output}" unless %w[true ended].include?(report["later"])
    return "the later call's package: #{summary(later)}" unless live || summary(later).is_a?(Hash)

    nil
  end

  def test_calls_when_threads_cannot_start
    results = []
    CALLS.each do |call, shortages|
      cases = shortages.map { |more| spawn_case(call, more) }
      wait_all(cases)
      cases.each do |c|
        line = File.readlines(File.join(c[:dir], "stdout")).grep(/\A\{/).last
        report = line && JSON.parse(line)
        results << ["#{c[:call]} N=#{c[:more]}", report, fault(c, report)]
      end
    end
    table = results.map { |name, report, f| "#{name}: #{report&.slice('first', 'refused', 'later').inspect} #{f || 'ok'}" }
    puts table
    flunk "cases at fault:\n#{table.join("\n")}" if results.any? { |_, _, f| f }
    # The shortage did bite: with no thread to be had, each call met a refusal.
    results.each do |name, report, _|
      assert_operator report["refused"], :>, 0, "#{name}: no thread start was refused" if name.end_with?("N=0")
    end
  end
end
