# A model of instances nested one inside the next as deep as asked, built as only the host's
# Ruby API builds it (model files are read 256 levels deep at most): definitions D0 to
# D(n-1), each with one square face, are written side by side to a model file and opened,
# the root places D0, and each definition is then placed inside the one before through
# `definition.entities.add_instance`. Needs "json" and "sketchup"; run_child needs
# "rbconfig" only.
module DeepModel
  SQUARE = [[0, 0, 0], [10, 0, 0], [10, 10, 0], [0, 10, 0]].freeze

  # Opens the model in `dir`; returns its instances, outermost first.
  def self.open(depth, dir)
    path = File.join(dir, "deep#{depth}.json")
    definitions = (0...depth).map { |i| { "name" => "D#{i}", "entities" => { "faces" => [{ "outer" => SQUARE }] } } }
    File.write(path, JSON.generate("format" => "orvex-host-model", "version" => 1, "definitions" => definitions,
                                   "entities" => { "instances" => [{ "definition" => "D0" }] }))
    Sketchup.open_file(path) or raise "#{path} did not open"
    model = Sketchup.active_model
    chain = model.definitions.to_a.sort_by { |d| Integer(d.name.delete_prefix("D")) }
    placed = [model.entities.to_a.grep(Sketchup::ComponentInstance).first]
    chain.each_cons(2) { |outer, inner| placed << outer.entities.add_instance(inner, [0, 0, 1]) }
    placed
  end

  # Runs `script` in a child interpreter with this one's load path, the arguments, the
  # environment and a stack of `stack_kb` KB for its main thread (the default of the
  # threads it starts follows it), killed after `deadline` seconds, which only a hang
  # takes. Returns its exit status and what it printed; its errors go to `errors`.
  def self.run_child(script, args, env:, stack_kb:, deadline:, errors:)
    includes = $LOAD_PATH.flat_map { |d| ["-I", d] }
    reader, writer = IO.pipe
    pid = Process.spawn(env, RbConfig.ruby, *includes, "-e", script, *args,
                        out: writer, err: [errors, "w"], rlimit_stack: stack_kb * 1024)
    writer.close
    watchdog = Thread.new do
      sleep deadline
      Process.kill("KILL", pid)
    rescue Errno::ESRCH
      nil
    end
    printed = reader.read
    reader.close
    _, status = Process.wait2(pid)
    watchdog.kill
    [status, printed]
  end
end
