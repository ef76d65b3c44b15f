# Waits for a child process a test started, for the suites that run the extensions in an
# interpreter of their own: one that outlives its deadline is killed, so that a hang fails
# the test instead of holding the suite.
module BoundedChild
  # The child's Process::Status, or nil when it was still running after `seconds` and was
  # killed. Polls rather than blocks: no thread of the test's own waits meanwhile.
  def self.wait(pid, seconds)
    deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + seconds
    until (status = Process.wait2(pid, Process::WNOHANG)&.last)
      if Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline
        Process.kill(:KILL, pid)
        Process.wait(pid)
        return nil
      end
      sleep 0.05
    end
    status
  end
end
