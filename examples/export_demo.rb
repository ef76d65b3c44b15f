# The main job, driven as the extension's scripts drive it: open a model in the host,
# export it with Kestrune to a single package and to a multi-part package (each with its
# side JSON), show the export's stages as they pass, and read every package back with the
# plug-in's reader.
#
#   ruby -I <extension folder> -I standins/scripts examples/export_demo.rb \
#        OUTPUT_FOLDER SUMMARY_TOOL MODEL...
#
# OUTPUT_FOLDER receives, per model, <model>_single.zizodo and <model>_parts.zizodo, their
# side JSON files and the thumbnail of each; SUMMARY_TOOL is orvex_package_summary.
require "fileutils"
require "json"
require "open3"

require "orvex_scripts"
require "sketchup"
require "Kestrune"

module ExportDemo
  # [label, part strategy]: one package, then one part per first-level instance.
  KINDS = [["single", 0], ["parts", 1]].freeze

  module_function

  def run(output, tool, models)
    FileUtils.mkdir_p(output)
    results = models.flat_map { |model| export_model(model, output) }
    puts
    puts "Packages (read back with #{File.basename(tool)}):"
    results.each { |r| print_summary(r, tool) }
  end

  def export_model(model, output)
    Sketchup.open_file(model) or abort "cannot open #{model}"
    name = File.basename(model, ".*")
    KINDS.map do |label, strategy|
      path = File.join(File.expand_path(output), "#{name}_#{label}.zizodo")
      [path, *Dir.glob(path.sub(/\.zizodo\z/, ".json"))].each { |f| File.delete(f) if File.exist?(f) }
      puts "== #{name}: part strategy #{strategy} -> #{path}"
      settings = Kestrune::SuCacheSettings.new
      settings.out_file_path = path
      settings.part_strategy = strategy
      settings.with_additional_json = true
      export(settings)
      abort "the export wrote no package at #{path}" unless File.exist?(path)
      { path: path, json: path.sub(/\.zizodo\z/, ".json"), thumbnail: path.sub(/\.zizodo\z/, "_thumbnail.png") }
    end
  end

  # Starts the export on its own thread and ticks the main thread as the host does, printing
  # a line whenever the progress changes, until the stage reads empty again.
  def export(settings)
    Kestrune::MeshConverter.async_export_zizodo(settings) or abort "the export did not start"
    last = nil
    started = false
    loop do
      Kestrune::MeshConverter.on_tick
      p = Kestrune::MeshConverter.get_export_progress
      now = [p.stage, p.current, p.total]
      if now != last && !p.stage.empty?
        # A stage may begin before it resets the count the last one left.
        puts format("   %-22s %d/%d", p.stage, [p.current, p.total].min, p.total)
      end
      last = now
      started ||= !p.stage.empty?
      break if started && p.stage.empty?

      sleep 0.001
    end
    Kestrune::MeshConverter.on_tick
  end

  def print_summary(result, tool)
    out, status = Open3.capture2e(tool, result[:path])
    abort "#{tool} #{result[:path]}:\n#{out}" unless status.success?
    s = JSON.parse(out)
    packages = s["kind"] == "container" ? s["parts"] : [s]
    materials = packages.flat_map { |p| p["materials"].map { |m| m["name"] } }.uniq
    nodes = packages.sum { |p| p["nodes"].size + p["duplicates"].size }
    triangles = packages.sum { |p| placed_triangles(p) }
    bounds = packages.filter_map { |p| p["bounds"] }
    thumbnail_entry = s["kind"] == "container" ? (s["icon"] ? "icon.png" : nil) : s["thumbnail"]
    thumbnail = thumbnail_entry && extract(result[:path], thumbnail_entry, result[:thumbnail])

    puts result[:path]
    puts "   parts      #{packages.size}"
    # A building from another tool names a hundred materials or more: the first few do.
    shown = materials.sort.first(12).join(", ") + (materials.size > 12 ? ", ..." : "")
    puts "   materials  #{materials.size} (#{shown})"
    puts "   nodes      #{nodes} (duplicates included)"
    puts "   triangles  #{triangles} (duplicates included)"
    puts "   bounds     #{bounds_text(bounds)}"
    puts "   size       #{File.size(result[:path])} bytes on disk"
    puts "   side JSON  #{result[:json]}" if File.exist?(result[:json])
    puts "   thumbnail  #{thumbnail || '(none)'}"
  end

  # Triangles as the renderer places them: a duplicate counts its source node's again.
  def placed_triangles(package)
    by_path = package["nodes"].to_h { |n| [n["path"], n["triangles"]] }
    by_path.values.sum + package["duplicates"].sum { |d| by_path.fetch(d["source"], 0) }
  end

  # The union of the packages' bounds, centimetres to metres (each part is written where it
  # stands in the model).
  def bounds_text(bounds)
    return "(no geometry)" if bounds.empty?

    min = (0..2).map { |c| bounds.map { |b| b["min"][c] }.min / 100.0 }
    max = (0..2).map { |c| bounds.map { |b| b["max"][c] }.max / 100.0 }
    fmt = ->(v) { "(" + v.map { |x| format("%.3f", x) }.join(", ") + ")" }
    "#{fmt.call(min)} to #{fmt.call(max)} m"
  end

  def extract(package, entry, target)
    bytes, status = Open3.capture2("unzip", "-p", package, entry, binmode: true)
    return nil unless status.success? && !bytes.empty?

    File.binwrite(target, bytes)
    target
  end
end

if $PROGRAM_NAME == __FILE__
  abort "usage: export_demo.rb OUTPUT_FOLDER SUMMARY_TOOL MODEL..." if ARGV.size < 3
  OrvexScripts.reset!
  ExportDemo.run(ARGV[0], ARGV[1], ARGV[2..])
end
