# Shared set-up of the export suites: the host's Ruby API over the sample house, the
# scripts stand-in, Kestrune, and readers of the written packages that share no code with
# the export: unzip, Python's zipfile, json and zlib, and the plug-in stand-in's reader.
require "minitest/autorun"
require "fileutils"
require "json"
require "open3"
require "tmpdir"

require "orvex_scripts"
require "sketchup"
require "Kestrune"
require "export_probe"
require_relative "house_oracle"

module ExportHelper
  include Kestrune

  HOUSE = File.join(ENV.fetch("ORVEX_SAMPLE_MODELS"), "house.json")
  SUMMARY_TOOL = ENV.fetch("ORVEX_PACKAGE_SUMMARY")
  # The stages of an export of the open model into a package, in order.
  PACKAGE_STAGES = ["Started", "Preparing", "Build merge mapping", "Build part mapping", "Pre work",
                    "Collect Data", "Build cache files", "Build orvexa file", "Build Additional Json", ""].freeze

  def setup
    @tmp = Dir.mktmpdir("export")
    # The export's work folders go below the system temporary directory: a folder of this
    # test's own, so that what is left there is this test's doing.
    @saved_tmpdir = ENV["TMPDIR"]
    @system_tmp = File.join(@tmp, "system_tmp")
    FileUtils.mkdir_p(@system_tmp)
    ENV["TMPDIR"] = @system_tmp
    OrvexScripts.reset!
    OrvexScripts.texture_dir = File.join(@tmp, "live_textures")
    assert Sketchup.open_file(HOUSE), "the sample house opens"
    @model = Sketchup.active_model
  end

  def teardown
    ENV["TMPDIR"] = @saved_tmpdir
    FileUtils.rm_rf(@tmp)
  end

  def work_root
    File.join(@system_tmp, "OrvexSyncExport")
  end

  def settings(path, strategy: 0, json: false, range: 0)
    s = SuCacheSettings.new
    s.out_file_path = path
    s.part_strategy = strategy
    s.with_additional_json = json
    s.range = range
    s
  end

  def work_folders
    Dir.exist?(work_root) ? Dir.children(work_root).sort : []
  end

  # How long a test waits for an export before it calls it a hang: far beyond what one
  # takes under the address sanitizer on a busy machine, and short of the suite's limit, so
  # that a hang fails the test that waited rather than the whole suite.
  EXPORT_DEADLINE = 120

  # Ticks the main thread as the host does until the block holds, reading before each
  # tick: an export waiting for the main thread is seen in the stage it waits in. Between
  # ticks it pauses, as the host does, which leaves the processor to the export's threads;
  # flunks with what `why` says after EXPORT_DEADLINE.
  def tick_until(why)
    deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + EXPORT_DEADLINE
    until yield
      flunk "#{why.call} after #{EXPORT_DEADLINE} s" if Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline
      MeshConverter.on_tick
      sleep 0.002
    end
  end

  # Runs an asynchronous export to its end, ticking the main thread as the host does, and
  # returns every distinct progress reading [stage, current, total] in the order seen.
  def run_async(s)
    assert MeshConverter.async_export_zizodo(s), "the asynchronous export starts"
    readings = []
    started = false
    tick_until(-> { "the export did not end: #{readings.last.inspect}" }) do
      p = MeshConverter.get_export_progress
      reading = [p.stage, p.current, p.total]
      readings << reading unless readings.last == reading
      started ||= !p.stage.empty?
      started && p.stage.empty?
    end
    readings.drop_while { |stage, _, _| stage.empty? }
  end

  # The environment of the programs that check what an export wrote (unzip, Python, the
  # plug-in's reader): without the sanitizer runtime that the address build preloads for
  # the extensions. An uninstrumented program does not need it, and every process it
  # reaches would start it: a python3 behind a version manager's shell scripts starts
  # dozens, which made these checks, not the exports, take minutes on a busy machine.
  TOOL_ENV = { "LD_PRELOAD" => nil }.freeze
  # The Python that `python3` names, found once: a version manager's shim in its place runs
  # shell scripts at every start, seconds each on a busy machine.
  PYTHON = begin
    out, status = Open3.capture2(TOOL_ENV, "python3", "-c", "import sys; print(sys.executable)")
    status.success? && File.executable?(out.strip) ? out.strip : "python3"
  end

  def sh(*cmd, env: TOOL_ENV)
    out, status = Open3.capture2e(env, *cmd)
    [out, status.success?]
  end

  # The package's entries, after unzip and Python's zipfile have both found it sound and
  # every JSON entry parses with Python's json.
  def check_archive(path)
    out, ok = sh("unzip", "-t", path)
    assert ok, "unzip -t #{path}:\n#{out}"
    script = <<~PY
      import json, sys, zipfile
      with zipfile.ZipFile(sys.argv[1]) as z:
          bad = z.testzip()
          if bad is not None:
              sys.exit("bad entry: " + bad)
          for name in z.namelist():
              if name.endswith(".json"):
                  json.loads(z.read(name).decode("utf-8"))
          print(json.dumps(z.namelist()))
    PY
    out, ok = sh(PYTHON, "-c", script, path)
    assert ok, "python3 zipfile/json on #{path}:\n#{out}"
    JSON.parse(out)
  end

  def summary(path)
    out, ok = sh(SUMMARY_TOOL, path)
    assert ok, "the plug-in reader reads #{path}:\n#{out}"
    JSON.parse(out)
  end

  def read_entry(path, entry)
    out, status = Open3.capture2(TOOL_ENV, "unzip", "-p", path, entry, binmode: true)
    assert status.success?, "#{entry} in #{path}"
    out
  end

  # Decodes a PNG with Python's zlib (chunks, filters, 8-bit grey/RGB/RGBA) and returns
  # [width, height, number of distinct pixels].
  def decode_png(bytes)
    script = <<~PY
      import struct, sys, zlib
      data = sys.stdin.buffer.read()
      assert data[:8] == b"\\x89PNG\\r\\n\\x1a\\n", "not a PNG"
      pos, idat = 8, b""
      while pos < len(data):
          n, kind = struct.unpack(">I4s", data[pos:pos + 8])
          body = data[pos + 8:pos + 8 + n]
          if kind == b"IHDR":
              w, h, depth, color = struct.unpack(">IIBB", body[:10])
          elif kind == b"IDAT":
              idat += body
          pos += 12 + n
      assert depth == 8 and color in (0, 2, 4, 6), "unsupported PNG form"
      bpp = {0: 1, 2: 3, 4: 2, 6: 4}[color]
      raw, stride = zlib.decompress(idat), w * bpp
      rows, prev, i = [], bytearray(stride), 0
      for _ in range(h):
          f, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
          i += 1 + stride
          for x in range(stride):
              a = line[x - bpp] if x >= bpp else 0
              b = prev[x]
              c = prev[x - bpp] if x >= bpp else 0
              if f == 1: line[x] = (line[x] + a) & 255
              elif f == 2: line[x] = (line[x] + b) & 255
              elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
              elif f == 4:
                  p = a + b - c
                  pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                  line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
          rows.append(bytes(line))
          prev = line
      pixels = {row[x:x + bpp] for row in rows for x in range(0, stride, bpp)}
      print(w, h, len(pixels))
    PY
    out, status = Open3.capture2(TOOL_ENV, PYTHON, "-c", script, stdin_data: bytes, binmode: true)
    assert status.success?, "the PNG decodes"
    out.split.map(&:to_i)
  end

  # --- What a package must hold, checked against the oracle.

  # Per material: triangles and placed copies, counting each duplicate as its source.
  def placed_counts(package)
    triangles = Hash.new(0)
    copies = Hash.new(0)
    by_path = package["nodes"].to_h { |n| [n["path"], n] }
    placed = package["nodes"] + package["duplicates"].map { |d| by_path.fetch(d["source"]) }
    placed.each do |n|
      n["triangles_per_material"].each do |m, t|
        triangles[m] += t
        copies[m] += 1
      end
    end
    [triangles, copies]
  end

  def assert_part_matches(oracle, want, package, label)
    names = package["materials"].map { |m| m["name"] }
    assert_equal want.materials.to_a.sort, names.sort, "#{label}: materials"
    package["materials"].each do |m|
      exp = oracle.material_expectation(m["name"])
      assert_equal exp[:type], m["type"], "#{label}: type of #{m['name']}"
      assert_equal exp[:color], m["properties"]["diffuse_color"], "#{label}: colour of #{m['name']}"
      if exp[:texture]
        assert_equal 1, m["textures"].size, "#{label}: texture of #{m['name']}"
        assert m["textures"][0]&.end_with?(exp[:texture]), "#{label}: #{m['name']} carries #{exp[:texture]}"
      else
        assert_empty m["textures"], "#{label}: #{m['name']} has no texture"
      end
    end
    # Every material brings its one-triangle swatch node.
    tiny = want.materials.to_h { |m| [m, 1] }
    triangles, copies = placed_counts(package)
    assert_equal tiny.merge(want.triangles) { |_, a, b| a + b }, triangles, "#{label}: triangles per material"
    assert_equal tiny.merge(want.placements) { |_, a, b| a + b }, copies, "#{label}: placed copies per material"
    expected_bounds = want.bounds_cm
    if expected_bounds.nil?
      assert_nil package["bounds"], "#{label}: no geometry"
    else
      %w[min max].each do |k|
        expected_bounds[k].zip(package["bounds"][k]).each_with_index do |(e, g), axis|
          assert_in_delta e, g, 1e-2, "#{label}: bounds #{k}[#{axis}]"
        end
      end
    end
  end

  # Checks a written package (single or multi-part) against the oracle of its strategy.
  def assert_package_matches(path, strategy, from_file:)
    entries = check_archive(path)
    oracle = HouseOracle.new(HOUSE, @model)
    parts = oracle.parts(strategy)
    s = summary(path)
    if strategy.zero?
      assert_equal "package", s["kind"]
      assert_part_matches(oracle, parts.fetch("_0"), s, "single")
      assert_equal !from_file, !s["thumbnail"].nil?, "a thumbnail only for the open model"
    else
      assert_equal "container", s["kind"]
      assert_equal parts.keys.sort, s["parts"].map { |p| p["folder"] }.sort, "part folders"
      s["parts"].each { |p| assert_part_matches(oracle, parts.fetch(p["folder"]), p, p["folder"]) }
      assert_equal !from_file, entries.include?("icon.png"), "icon.png only for the open model"
      assert_empty entries.grep(/\.zizodo\z/), "no package file left inside the parts"
      group_info = read_entry(path, "groupinfo.json")
      assert_includes group_info, "\r\n"
      refute_match(/[^\r]\n/, group_info, "every line break of groupinfo.json is CR LF")
    end
    s
  end
end

# Records what the export asks of the host's Ruby API (the thumbnail, the active path, the
# selection), so a test can tell an export of the open model from one of a model file.
module HostCallRecorder
  def self.calls
    @calls ||= []
  end

  def self.names
    calls.map(&:first)
  end

  %i[active_path active_path= save_thumbnail selection].each do |name|
    define_method(name) do |*args|
      HostCallRecorder.calls << [name, *args]
      super(*args)
    end
  end
end
Sketchup::Model.prepend(HostCallRecorder)
