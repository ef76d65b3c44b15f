# Shared by the live-sync suites: the sync-server program as the renderer, the host's Ruby
# API over the sample house, and waits that keep ticking as the scripts do.
require "json"
require "net/http"

module LiveHelper
  SYNC_SERVER = ENV.fetch("ORVEX_SYNC_SERVER")
  HOUSE = File.join(ENV.fetch("ORVEX_SAMPLE_MODELS"), "house.json")

  # The renderer: the sync-server program on a free port, announced to the plug-in library
  # (which reports the port to the converter), answering "OK" until told otherwise.
  class Renderer
    attr_reader :port

    def initialize
      @io = IO.popen([SYNC_SERVER, err: File::NULL])
      line = @io.gets or raise "the sync server did not start"
      @port = Integer(line[/\Aport (\d+)/, 1])
      ENV["ORVEX_RIZUVIZO_PORT"] = @port.to_s
      answer("OK", sticky: true)
    end

    # Render-state answers: queued ones are used once each, before the sticky one.
    def answer(*texts, sticky: false)
      control(Net::HTTP::Post, "query", { texts: texts, sticky: sticky })
    end

    def scene
      control(Net::HTTP::Get, "scene")
    end

    def state
      control(Net::HTTP::Get, "state")
    end

    def queries
      state.dig("counts", "query") || 0
    end

    def stop
      return unless @io

      Process.kill("TERM", @io.pid)
      Process.wait(@io.pid)
      @io.close
      @io = nil
    end

    private

    def control(kind, path, body = nil)
      request = kind.new("/_control/#{path}")
      request.body = JSON.generate(body) if body
      response = Net::HTTP.start("127.0.0.1", @port) { |http| http.request(request) }
      raise "control #{path}: #{response.code} #{response.body}" unless response.code == "200"

      JSON.parse(response.body)
    end
  end

  # Ticks as the scripts do until the block gives something true; fails after `seconds`,
  # far beyond what any wait here takes under the address sanitizer on a busy machine.
  def tick_until(what, seconds: 120)
    deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + seconds
    loop do
      Kestrune::MeshConverter.on_tick
      result = yield
      return result if result
      flunk "timed out waiting for #{what}" if Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline
      sleep 0.01
    end
  end

  def script_calls(receiver, method)
    OrvexScripts.calls_to(receiver, method)
  end

  def start_done_count
    script_calls("$orvexConverter_cmdImplement", "on_start_done").size
  end

  def logged(text)
    script_calls("OrvexMessage", "orvex_puts").count { |(message, _)| message.include?(text) }
  end
end
