// morvane-scan-bench --data-dir DIR FOLDER...
//
// Scans each FOLDER into DIR (laid out like an agent data directory:
// catalog.sqlite, thumbnails/, previews/, logs/) through the catalogue's own
// folder scan, with the scan-timing reporter running around it, and prints
// one JSON line: files, bytes, seconds, files_per_s, mb_per_s, peak_rss_mb
// and the timing stages' totals in milliseconds. Run again on the same DIR,
// it rescans. The folders are registered before the clock starts, since a
// scheduled rescan does not register its folder again; register_seconds
// says what that took (it reads the folder's file counts when the folder is
// known already). Errors go to stderr and make the exit status non-zero.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/catalog/database/database.h"
#include "morvane/catalog/inference/descriptor_models.h"
#include "morvane/catalog/folder_scan/folder_scan.h"
#include "morvane/catalog/sources/folder_source_registration.h"
#include "morvane/catalog/scan_control/scan_timing.h"
#include "morvane/catalog/folder_scan/timing_report.h"
#include "morvane/catalog/tools/tool_location.h"
#include "morvane/catalog/database/writer_lock.h"

namespace fs = std::filesystem;
using namespace morvane::catalog;

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "morvane-scan-bench: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path data_dir;
  std::vector<fs::path> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (arg.starts_with("--")) {
      return fail("unknown option " + arg + "; usage: morvane-scan-bench --data-dir DIR FOLDER...");
    } else {
      folders.push_back(fs::absolute(arg));
    }
  }
  if (data_dir.empty() || folders.empty()) return fail("usage: morvane-scan-bench --data-dir DIR FOLDER...");

  std::error_code ec;
  for (const char* sub : {"thumbnails", "previews", "logs"}) {
    fs::create_directories(data_dir / sub, ec);
    if (ec) return fail("cannot create " + (data_dir / sub).string() + ": " + ec.message());
  }
  const fs::path catalog_path = data_dir / "catalog.sqlite";
  auto db = open_catalog(catalog_path);
  if (!db) return fail(db.error().to_string());
  auto lock = open_writer_lock(writer_lock_path(catalog_path));
  if (!lock) return fail(lock.error().to_string());

  ScanOptions options = default_scan_options();
  options.thumbnail_folder = data_dir / "thumbnails";
  options.writer_lock = *lock;
  options.item_sink = [](const FileErrorEntry& e) {
    std::fprintf(stderr, "item %s: %s: %s\n", e.kind.c_str(), e.path.c_str(), e.message.c_str());
  };
  const auto model_folders = models_dir(resource_root(), data_dir);
  options.descriptor_models = std::make_shared<DescriptorModels>(load_descriptor_models(model_folders, false));

  set_scan_timing_enabled(true);
  const fs::path log = data_dir / "logs" / "scan-timing.jsonl";
  const std::uintmax_t log_start = fs::exists(log) ? fs::file_size(log) : 0;

  const auto registering = std::chrono::steady_clock::now();
  std::vector<std::int64_t> ids;
  for (const fs::path& folder : folders) {
    auto guard = lock_writer(*lock);
    if (!guard) return fail(guard.error().to_string());
    auto source = add_folder_source(*db, folder);
    if (!source) return fail(source.error().to_string());
    ids.push_back(source->id);
  }
  const double register_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - registering).count();

  std::uint64_t files = 0, bytes = 0;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const fs::path& folder = folders[i];
    const std::int64_t id = ids[i];
    TimingReporterContext context;
    context.data_dir = data_dir;
    context.catalog_path = catalog_path;
    context.folder_id = std::to_string(id);
    context.interval_secs = scan_timing_interval_secs();
    TimingReporterThread reporter(context);
    auto summary = run_folder_scan(*db, id, options, make_cancel_flag(), {});
    reporter.stop();
    if (!summary) return fail(folder.string() + ": " + summary.error().to_string());
    if (summary->cancelled) return fail(folder.string() + ": the scan was cancelled");
    files += summary->found;
    bytes += summary->found_bytes;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::map<std::string, std::uint64_t> stage_ms;
  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(log_start));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    for (const auto& s : j["report"]["stages"]) stage_ms[s["stage"].get<std::string>()] += s["total_ms"].get<std::uint64_t>();
  }

  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  nlohmann::json out;
  out["files"] = files;
  out["bytes"] = bytes;
  out["seconds"] = seconds;
  out["register_seconds"] = register_seconds;
  out["files_per_s"] = seconds > 0 ? static_cast<double>(files) / seconds : 0.0;
  out["mb_per_s"] = seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0.0;
  out["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  out["stages_ms"] = stage_ms;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
