# Models nested far deeper than the conversion goes, as the host's Ruby API builds them,
# exported and sent live in a child interpreter on small stacks: 1 MB for the process and
# every thread it starts without saying otherwise (the default of the host's most common
# platform), and 512 KB for synchronous exports, which run on the interpreter's own thread.
# No depth may crash the process: the package and the renderer's copy hold every level an
# instance may lie in (inside at most 256 others) and nothing deeper, and the converter's
# log names the path of the outermost instance left out, once per export or live update.
require "minitest/autorun"
require "fileutils"
require "json"
require "rbconfig"
require "tmpdir"

require_relative "../binding/live_helper"
require_relative "deep_model"

class DeepNestingTest < Minitest::Test
  # Levels around an instance that still leave it in.
  LIMIT = 256
  SUMMARY_TOOL = ENV.fetch("ORVEX_PACKAGE_SUMMARY")

  # Builds a model of each depth of the plan once and runs the plan's jobs on it; prints
  # one JSON line per job: its result, the chain's entity ids and the log lines that left
  # something out.
  CHILD = <<~'RUBY'.freeze
    require "json"
    require "net/http"
    require "sketchup"
    require "orvex_scripts"
    require "Kestrune"
    builder, out, plan = ARGV
    require builder
    MC = Kestrune::MeshConverter
    PORT = ENV.fetch("ORVEX_RIZUVIZO_PORT")

    def settings(path, strategy)
      s = Kestrune::SuCacheSettings.new
      s.out_file_path = path
      s.part_strategy = strategy
      s
    end

    def tick_until(what)
      deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + 300
      until yield
        MC.on_tick
        abort "#{what} did not end" if Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline
        sleep 0.002
      end
      true
    end

    def run_async(path)
      return false unless MC.async_export_zizodo(settings(path, 0))

      started = false
      tick_until("the asynchronous export") do
        started ||= !MC.get_export_progress.stage.empty?
        started && MC.get_export_progress.stage.empty?
      end
      File.exist?(path)
    end

    def run_live(path)
      MC.on_new_scene
      MC.on_pre_start.empty? or abort "the renderer did not answer"
      MC.set_live(true)
      MC.on_startup
      MC.on_sync
      tick_until("the first live update") { !OrvexScripts.calls_to("$orvexConverter_cmdImplement", "on_start_done").empty? }
      File.write(path, Net::HTTP.get(URI("http://127.0.0.1:#{PORT}/_control/scene")))
      MC.on_shutdown
      # The next model goes to a renderer that holds nothing.
      Net::HTTP.post(URI("http://127.0.0.1:#{PORT}/_control/restart"), "{}")
      true
    end

    # "DEPTH:JOB+JOB,DEPTH:JOB"
    plan.split(",").each do |step|
      depth, jobs = step.split(":")
      depth = Integer(depth)
      ids = DeepModel.open(depth, out).map(&:entityID)
      jobs.split("+").each do |job|
        OrvexScripts.clear_calls
        path = File.join(out, "#{depth}-#{job}#{job == 'live' ? '.json' : '.zizodo'}")
        result = case job
                 when "export0" then MC.export_zizodo(settings(path, 0))
                 when "export1" then MC.export_zizodo(settings(path, 1))
                 when "async" then run_async(path)
                 when "live" then run_live(path)
                 end
        MC.on_tick
        lines = OrvexScripts.calls_to("OrvexMessage", "orvex_puts").map(&:first).grep(/left out/)
        puts JSON.generate("depth" => depth, "job" => job, "result" => result, "ids" => ids, "left_out" => lines)
        $stdout.flush
      end
    end
  RUBY

  def setup
    @dir = Dir.mktmpdir("deep_nesting")
    @tmp = File.join(@dir, "tmp")
    FileUtils.mkdir_p(@tmp)
    @renderer = LiveHelper::Renderer.new
  end

  def teardown
    @renderer.stop
    FileUtils.rm_rf(@dir)
  end

  # Runs the child on the plan ({depth => jobs}) with the stack limit, ended after a
  # deadline that only a hang reaches; returns its records, and its exit status and last
  # words for the messages.
  def run_child(stack_kb, plan)
    log = File.join(@dir, "child.log")
    plan_text = plan.map { |depth, jobs| "#{depth}:#{jobs.join('+')}" }.join(",")
    status, printed = DeepModel.run_child(CHILD, [File.join(__dir__, "deep_model.rb"), @dir, plan_text],
                                          env: { "TMPDIR" => @tmp, "ORVEX_DEBUG_LOG" => "-" }, stack_kb: stack_kb,
                                          deadline: 600, errors: log)
    words = "#{status.inspect}\n#{printed}#{File.readlines(log).last(20).map { |l| l[0, 300] }.join}"
    assert status.success?, "the child ended badly on #{stack_kb} KB stacks:\n#{words}"
    records = printed.lines.map { |l| JSON.parse(l) }
    assert_equal plan.flat_map { |depth, jobs| jobs.map { |job| [depth, job] } },
                 records.map { |r| [r["depth"], r["job"]] }, words
    [records, words]
  end

  # The paths of the chain's instances that are converted, outermost first.
  def kept_paths(ids)
    (1..[ids.size, LIMIT + 1].min).map { |n| "/0/#{ids.first(n).join('/')}" }
  end

  def expected_log(ids)
    return [] if ids.size <= LIMIT + 1

    # An unnamed instance goes by its definition's name.
    ["Instance /0/#{ids.first(LIMIT + 2).join('/')} (\"<D#{LIMIT + 1}>\") left out with all it holds: " \
     "it is nested more than #{LIMIT} levels deep."]
  end

  def summary(path)
    out = IO.popen([SUMMARY_TOOL, path], &:read)
    assert $?.success?, "the plug-in reader reads #{path}"
    JSON.parse(out)
  end

  # The instance paths of a package's or container's nodes.
  def package_paths(path)
    s = summary(path)
    parts = s["kind"] == "container" ? s["parts"] : [s]
    parts.flat_map { |p| p["nodes"] }.map { |n| n["path"] }.grep(%r{\A/0/}).map { |p| p.delete_suffix("/Instance") }
  end

  def renderer_paths(scene_file)
    JSON.parse(File.read(scene_file))["entities"].select { |e| e["type"] == 1 }.map { |e| e["path"].delete_suffix("/Instance") }
  end

  def check(records, words)
    records.each do |r|
      label = "#{r['job']} of #{r['depth']} levels"
      ids = r["ids"]
      assert_equal r["depth"], ids.size
      assert r["result"], "#{label} succeeded\n#{words}"
      path = File.join(@dir, "#{r['depth']}-#{r['job']}#{r['job'] == 'live' ? '.json' : '.zizodo'}")
      found = r["job"] == "live" ? renderer_paths(path) : package_paths(path)
      assert_equal kept_paths(ids).sort, found.sort, "#{label}: every level down to the limit, nothing below"
      assert_equal expected_log(ids), r["left_out"], "#{label}: one line names the outermost instance left out"
    end
  end

  # Either side of the limit every road is taken; far past it (where the walks of a
  # thread on such a stack overflowed it) the asynchronous ones, on threads of their own.
  def test_models_nested_past_the_limit_on_1_mb_stacks
    every = %w[export0 export1 async live]
    check(*run_child(1024, { LIMIT + 1 => every, LIMIT + 2 => every, 4900 => %w[async live] }))
  end

  def test_synchronous_exports_on_a_512_kb_stack
    check(*run_child(512, { 4900 => %w[export0 export1] }))
  end
end
