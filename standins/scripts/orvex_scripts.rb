# frozen_string_literal: true

# The extension's own Ruby scripts, as far as the native extensions reach into them: the
# modules OrvexMessage, OrvexRizuVizo, OrvexInfoTrans, CHelper and OrvexConv with its
# constant SYNC_PROTOCOL, the command object $orvexConverter_cmdImplement and the globals
# that Pellicor reads.
#
# Every call is appended to OrvexScripts.calls (and, when ORVEX_SCRIPTS_LOG names a file,
# written there as one JSON line) so tests and demos can see what the extensions asked
# for. The record keeps the last OrvexScripts.max_calls calls (MAX_CALLS unless set), the
# oldest going first, and counts those that went in dropped_calls: a live session logs a
# few lines at every update, and one that runs for hours would otherwise keep them all. Results are settable, and any method can be told to raise, so tests can show what
# a Ruby error does on the native side.
#
#   require "orvex_scripts"
#   OrvexScripts.reset!
#   OrvexScripts.texture_dir = "/tmp/textures"
#   OrvexScripts.raise_on("OrvexMessage", "orvex_puts", RuntimeError.new("boom"), times: 1)
#   ... native code runs ...
#   OrvexScripts.calls_to("OrvexMessage", "orvex_puts")  # => [["abc", 0]]

require "fileutils"
require "json"
require "tmpdir"

module OrvexScripts
  # One recorded call: receiver is the name the extension reached it by.
  Call = Struct.new(:receiver, :method, :args) do
    def to_s
      "#{receiver}.#{method}(#{args.map(&:inspect).join(', ')})"
    end
  end

  MAX_CALLS = 10_000

  class << self
    # Every call still recorded, oldest first.
    def calls
      @calls.dup
    end

    # Calls dropped from the record to keep it within max_calls.
    attr_reader :dropped_calls, :max_calls

    # Keeps at most `count` calls (at least one) from now on, dropping the oldest.
    def max_calls=(count)
      @max_calls = [Integer(count), 1].max
      trim_calls
    end

    # The argument lists of the calls to one method, oldest first.
    def calls_to(receiver, method)
      @calls.select { |c| c.receiver == receiver && c.method == method.to_s }.map(&:args)
    end

    # The calls as "Receiver.method(args)" lines, for readable assertions.
    def log_lines
      @calls.map(&:to_s)
    end

    def clear_calls
      @calls.clear
    end

    # Back to the state after loading: no calls, default results, nothing raising, the
    # command object and the globals restored.
    def reset!
      @calls = []
      @dropped_calls = 0
      @max_calls = MAX_CALLS
      @results = {}
      @failures = {}
      $orvexConverter_cmdImplement = CommandImplement.new
      $orvexConverter_faceNumber = 0
      $orvexConverter_connectionStatus = true
      $orvexConverter_modelPtr = 0
      $orvexConverter_newElementsTree = {}
      $orvexConverter_uniqueAddElementIdMap = {}
      $orvexConverter_mergeNodeInstance = {}
      $orvexConverter_material_map = {}
      $orvexConverter_uniqueFaceIdMap = {}
      nil
    end

    # What receiver.method returns from now on. A Proc is called with the call's
    # arguments and its result returned.
    def set_result(receiver, method, value)
      @results[[receiver, method.to_s]] = value
    end

    # Shorthands for the results tests set most: texture_dir=, model_file_identifier=,
    # plugin_library=, progress_library=.
    {
      texture_dir: %w[OrvexInfoTrans get_texture_dir],
      model_file_identifier: %w[OrvexConv::SYNC_PROTOCOL model_file_identifier],
      plugin_library: %w[CHelper getOrvexPdll],
      progress_library: %w[CHelper getPBdll]
    }.each do |name, (receiver, method)|
      define_method(:"#{name}=") { |value| set_result(receiver, method, value) }
    end

    # Makes receiver.method raise error (an exception class or object) on its next
    # `times` calls, or on every call when times is nil. The call is still recorded.
    def raise_on(receiver, method, error = RuntimeError, times: nil)
      @failures[[receiver, method.to_s]] = { error: error, times: times }
    end

    def stop_raising(receiver, method)
      @failures.delete([receiver, method.to_s])
    end

    # Called by every stand-in method: records the call, raises when told to, and gives
    # the settable result or the method's default.
    def record(receiver, method, args)
      call = Call.new(receiver, method.to_s, args)
      @calls << call
      trim_calls
      write_log_line(call)
      raise_if_told(receiver, method.to_s)
      key = [receiver, method.to_s]
      return yield unless @results.key?(key)

      result = @results[key]
      result.is_a?(Proc) ? result.call(*args) : result
    end

    private

    def trim_calls
      excess = @calls.size - @max_calls
      return unless excess.positive?

      @calls.shift(excess)
      @dropped_calls += excess
    end

    def raise_if_told(receiver, method)
      failure = @failures[[receiver, method]]
      return unless failure

      if failure[:times]
        failure[:times] -= 1
        @failures.delete([receiver, method]) if failure[:times] <= 0
      end
      error = failure[:error]
      raise error.is_a?(Class) ? error.new("#{receiver}.#{method} failed (told to raise)") : error
    end

    def write_log_line(call)
      path = ENV["ORVEX_SCRIPTS_LOG"]
      return if path.nil? || path.empty?

      line = JSON.generate("receiver" => call.receiver, "method" => call.method,
                           "args" => call.args.map { |a| json_value(a) })
      append_to_log(path, "#{line}\n")
    end

    # Opened as the extensions open their logs: never waiting on a FIFO nobody reads, never
    # through a link, and only into a regular file of this user's with no other name. A
    # log is a by-product: a name that is refused, or a write that fails (a full disk),
    # loses the line and gives one line on standard error for that name, never an error
    # for the extension that called.
    LOG_FLAGS = File::WRONLY | File::APPEND | File::CREAT | File::NOFOLLOW | File::NONBLOCK

    def append_to_log(path, text)
      File.open(path, LOG_FLAGS, 0o644) do |f|
        stat = f.stat
        why = if !stat.file? then "not a regular file"
              elsif stat.nlink != 1 then "the file has another name (a hard link)"
              elsif !stat.owned? then "a file of another user's"
              end
        next log_not_used(path, why) if why

        f.syswrite(text)
      end
    rescue SystemCallError, IOError => e
      log_not_used(path, e.is_a?(Errno::ELOOP) ? "a link stands at the name" : e.message)
    end

    def log_not_used(path, why)
      @logs_not_used ||= {}
      return if @logs_not_used.key?(path) || @logs_not_used.size >= 64

      @logs_not_used[path] = true
      $stderr.write("ORVEX_SCRIPTS_LOG: #{path} is not used: #{why}\n")
    rescue SystemCallError, IOError
      nil
    end

    def json_value(value)
      case value
      when String then value.dup.force_encoding(Encoding::UTF_8).scrub
      when Integer, Float, true, false, nil then value
      else value.inspect
      end
    end
  end

  # The command object behind $orvexConverter_cmdImplement.
  class CommandImplement
    RECEIVER = "$orvexConverter_cmdImplement"

    # Seconds of the last live update, as reported.
    attr_reader :last_start_done
    # Whether live sync was started through the test commands and not stopped since.
    attr_reader :running

    def on_start_done(seconds)
      OrvexScripts.record(RECEIVER, :on_start_done, [seconds]) { @last_start_done = seconds; nil }
    end

    def start
      OrvexScripts.record(RECEIVER, :start, []) { @running = true; nil }
    end

    def stop
      OrvexScripts.record(RECEIVER, :stop, []) { @running = false; nil }
    end

    def view_switch(flag)
      OrvexScripts.record(RECEIVER, :view_switch, [flag]) { nil }
    end

    def send_scenes
      OrvexScripts.record(RECEIVER, :send_scenes, []) { nil }
    end
  end
end

# Log lines of the converter.
module OrvexMessage
  def self.orvex_puts(message, level)
    OrvexScripts.record("OrvexMessage", :orvex_puts, [message, level]) { nil }
  end
end

# Live-sync notices to the user.
module OrvexRizuVizo
  def self.stop_on_exception(text)
    OrvexScripts.record("OrvexRizuVizo", :stop_on_exception, [text]) { nil }
  end

  def self.show_waiting_live_pause
    OrvexScripts.record("OrvexRizuVizo", :show_waiting_live_pause, []) { nil }
  end
end

# Texture folder and material bookkeeping.
module OrvexInfoTrans
  def self.default_texture_dir
    File.join(Dir.tmpdir, "orvex_scripts_textures_#{Process.pid}")
  end

  # The folder the extensions write textures into, ending with a separator as the
  # product's scripts give it; it exists when it is returned. The default one belongs to
  # this process and goes with it.
  def self.get_texture_dir(model)
    OrvexScripts.record("OrvexInfoTrans", :get_texture_dir, [model]) do
      dir = default_texture_dir
      unless File.directory?(dir)
        FileUtils.mkdir_p(dir)
        remove_when_the_interpreter_ends(dir)
      end
      File.join(dir, "").force_encoding(Encoding::UTF_8)
    end
  end

  # Not at_exit: the extensions stop their threads, which may still write textures, in
  # end procedures of their own that can run after any given at_exit block. Finalizers
  # run when the interpreter ends, after every end procedure. A child forked from this
  # process leaves the folder to it.
  FOLDER_KEEPERS = []
  def self.remove_when_the_interpreter_ends(dir)
    keeper = Object.new
    owner = Process.pid
    ObjectSpace.define_finalizer(keeper, proc { FileUtils.rm_rf(dir) if Process.pid == owner })
    FOLDER_KEEPERS << keeper
  end
  private_class_method :remove_when_the_interpreter_ends

  def self.add_material_to_map_C(material_id)
    OrvexScripts.record("OrvexInfoTrans", :add_material_to_map_C, [material_id]) { nil }
  end
end

# Paths of the native libraries Pellicor loads.
module CHelper
  def self.getOrvexPdll
    OrvexScripts.record("CHelper", :getOrvexPdll, []) { ENV.fetch("ORVEX_PLUGIN_LIBRARY", "libOrvexPlugin.so") }
  end

  def self.getPBdll
    OrvexScripts.record("CHelper", :getPBdll, []) { ENV.fetch("ORVEX_PROGRESS_LIBRARY", "libOrvexProgressBar.so") }
  end
end

module OrvexConv
  # The live-sync protocol object: names the model file the renderer should know the
  # scene by (nil for an unsaved model).
  class SyncProtocol
    def model_file_identifier
      OrvexScripts.record("OrvexConv::SYNC_PROTOCOL", :model_file_identifier, []) { nil }
    end
  end

  SYNC_PROTOCOL = SyncProtocol.new
end

OrvexScripts.reset!
