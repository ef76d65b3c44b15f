# Model file names that lead to no regular file of sensible size, for the suites that hand
# such a name to the host: a device, a FIFO (opening or reading one waits for a writer), a
# link to a FIFO, a directory, a sparse file one byte past the host's limit, and nothing.
require "rbconfig"

module HostilePaths
  # The host's documented limit on a model file (orvex_host::kMaxModelFileBytes).
  MODEL_FILE_LIMIT = 1 << 30
  # Far above what a refusal takes: the callers promise to return at once.
  HANG_GUARD = 10

  # [label, path] pairs of hostile names made below `dir`.
  def hostile_paths(dir)
    fifo = File.join(dir, "fifo.json")
    File.mkfifo(fifo)
    link = File.join(dir, "link.json")
    File.symlink(fifo, link)
    folder = File.join(dir, "folder.json")
    Dir.mkdir(folder)
    huge = File.join(dir, "huge.json")
    File.open(huge, "wb") { |f| f.truncate(MODEL_FILE_LIMIT + 1) } # sparse: no disk used
    [["/dev/zero", "/dev/zero"], ["a FIFO", fifo], ["a link to a FIFO", link], ["a directory", folder],
     ["one byte past the limit", huge], ["a missing file", File.join(dir, "missing.json")]]
  end

  # Runs the block while a watchdog process, once HANG_GUARD seconds have passed, keeps
  # opening and closing the FIFOs for writing: a reader stuck on one then sees its end, so
  # that a fault fails the test instead of hanging it. The main thread cannot be its own
  # watchdog, as a native call stuck in a read holds the interpreter.
  def with_fifo_watchdog(dir)
    fifos = Dir.glob(File.join(dir, "*")).select { |f| File.ftype(f) == "fifo" }
    pid = Process.spawn(RbConfig.ruby, "-e", <<~RUBY, *fifos)
      sleep #{HANG_GUARD}
      loop do
        ARGV.each { |f| File.open(f, File::WRONLY | File::NONBLOCK).close rescue nil }
        sleep 0.05
      end
    RUBY
    yield
  ensure
    if pid
      Process.kill(:KILL, pid)
      Process.wait(pid)
    end
  end

  def seconds_taken
    started = Process.clock_gettime(Process::CLOCK_MONOTONIC)
    yield
    Process.clock_gettime(Process::CLOCK_MONOTONIC) - started
  end
end
