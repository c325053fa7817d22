/*
 * Lists libraries, reports on the current one, stores model switches, and creates, switches,
 * attaches or relocates libraries. `list_libraries` merges registry entries with the default and
 * current folders. It probes each catalogue read-only for counts and a stored name, then sorts the
 * result. Operations that replace the current library first take the gate's change lock through
 * `begin_change`, then pass that lock to `activate_library`. `create_library` records beforehand
 * which entries already existed, so that a failed activation removes only what it made. The
 * registered command bodies read their arguments, call these functions and turn the results into
 * JSON.
 */
#include "morvane/desktop/commands/library_commands.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "morvane/base/text/unicode_case.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/statistics/library_statistics.h"
#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/library/library_folder.h"
#include "morvane/desktop/library/library_registry.h"
#include "morvane/desktop/library/library_settings.h"
#include "morvane/desktop/library/library_move.h"
#include "morvane/desktop/library/library_statistics.h"
#include "morvane/desktop/library/library_summary.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

namespace fs = std::filesystem;

namespace {

// Messages shown to the user, and the label used for the default library when it has no other
// name.
inline constexpr const char* kDefaultLibraryName = "Default library";
inline constexpr const char* kAlreadyOpen = "That library is already open.";
inline constexpr const char* kNotAvailableSuffix = " is not available (is the drive connected?)";
inline constexpr const char* kAlreadyContainsLibrary = "that folder already contains a library - attach it instead";
inline constexpr const char* kNotUsableCatalogue = "library.sqlite is not a usable catalog: ";
inline constexpr const char* kLocationFixedByEnv =
    "The library location is fixed by the MORVANE_DATA_DIR environment variable.";
inline constexpr const char* kChooseAbsolute = "Choose an absolute folder path.";
inline constexpr const char* kAlreadyTheLocation = "That is already the library location.";
inline constexpr const char* kUnknownModePrefix = "unknown mode: ";

// One folder to show in the list, either from the registry or added for the default or current
// folder; an added folder has no name and a lastOpenedMs of 0.
struct ListCandidate {
  std::string path;
  std::optional<std::string> name;
  std::int64_t lastOpenedMs = 0;
};

// A failed check reads as false, so a path that cannot be examined counts as no file.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A one-row count; an error or a non-integer answer is no count.
std::optional<std::int64_t> count_of(catalog::Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  // A failed step and a query that yields no row both give no count.
  if (!row || !*row) return std::nullopt;
  auto value = stmt->get<std::int64_t>(0);
  if (!value) return std::nullopt;
  return *value;
}

// Every field stays empty when the catalogue cannot be opened or counted.
struct CatalogueProbe {
  std::optional<std::int64_t> files;
  std::optional<std::int64_t> sources;
  std::optional<std::string> stored_name;
};

CatalogueProbe probe_catalogue(const fs::path& database) {
  CatalogueProbe probe;
  auto db = catalog::open_database_read_only(database, kLibraryListBusyTimeoutMs);
  if (!db) return probe;
  const auto files = count_of(*db, "SELECT COUNT(*) FROM files WHERE missing_at IS NULL");
  // The file and source counts are set together or not at all; if either query fails, neither
  // count is kept and the stored name is not read.
  if (!files) return probe;
  const auto sources = count_of(*db, "SELECT COUNT(*) FROM sources");
  if (!sources) return probe;
  probe.files = files;
  probe.sources = sources;
  // A missing or unreadable name row leaves `stored_name` empty but keeps the counts.
  if (auto stmt = db->prepare("SELECT value FROM library_settings WHERE key='name'")) {
    if (auto row = stmt->step(); row && *row) {
      if (auto text = stmt->get<std::string>(0)) probe.stored_name = std::move(*text);
    }
  }
  return probe;
}

// The name a library without a stored or registered name goes by.
std::string folder_name(const fs::path& folder, const std::string& folder_text) {
  fs::path trimmed = folder;
  // "a/b/" names "b", as "a/b" does.
  if (!trimmed.empty() && !trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  const fs::path last = trimmed.filename();
  // A root such as "/" has an empty last part, so the full path text is used as the name.
  if (last.empty()) return folder_text;
  // A folder whose last part is `kLibrarySubfolderName` is named after its parent folder; if there
  // is no parent part, it takes the subfolder name itself.
  if (last == kLibrarySubfolderName) {
    const fs::path parent_last = trimmed.parent_path().filename();
    return parent_last.empty() ? std::string(kLibrarySubfolderName) : path_text(parent_last);
  }
  return path_text(last);
}

// The name is chosen in this order: the name stored in the catalogue, then the registry name, then
// the default label for the default folder, then the folder's own name.
LibraryListItem describe(const ListCandidate& candidate, const fs::path& default_dir, const fs::path& current_dir) {
  LibraryListItem item;
  const fs::path folder(candidate.path);
  item.path = path_text(folder);
  item.lastOpenedMs = candidate.lastOpenedMs;
  item.isDefault = paths_equal(folder, default_dir);
  item.isCurrent = paths_equal(folder, current_dir);
  fs::path database = folder / kLibraryDatabaseName;
  // If the current database file name is not a regular file, the older file name is tried, so a
  // library is available when either file is present.
  if (!regular_file_at(database)) database = folder / kOlderDatabaseName;
  item.available = regular_file_at(database);
  std::optional<std::string> stored_name;
  // An unavailable library is not opened, so its counts stay empty and are written as JSON null.
  if (item.available) {
    CatalogueProbe probe = probe_catalogue(database);
    item.files = probe.files;
    item.sources = probe.sources;
    stored_name = std::move(probe.stored_name);
  }
  if (stored_name) {
    item.name = std::move(*stored_name);
  } else if (candidate.name) {
    item.name = *candidate.name;
  } else if (item.isDefault) {
    item.name = kDefaultLibraryName;
  } else {
    item.name = folder_name(folder, item.path);
  }
  return item;
}

// `symlink_status` makes a dangling link count as present. A failed read gives a status whose
// `exists` is false, so the path counts as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// What a new library's creation found before it began, so that undoing it
// removes nothing that was there already.
struct FoundBeforeCreation {
  bool folder = false;
  bool thumbnails = false;
  bool previews = false;
};

// The database file and its -wal and -shm companions are always removed; folders are removed only
// when the found-before flags say they were not there.
void undo_creation(const LibraryPaths& paths, const FoundBeforeCreation& found) {
  std::error_code ignored;
  // No catalogue was there: the creation refuses a folder that holds one.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = paths.database;
    file += suffix;
    fs::remove(file, ignored);
  }
  // `remove_all` takes the whole thumbnails or previews tree, with its contents, when creation
  // made it.
  if (!found.thumbnails) fs::remove_all(paths.thumbnails, ignored);
  if (!found.previews) fs::remove_all(paths.previews, ignored);
  // Removes the folder only when empty.
  if (!found.folder) fs::remove(paths.folder, ignored);
}

catalog::CatalogResult<void> create_thumbnail_folder(const LibraryPaths& paths) {
  std::error_code ec;
  // `create_directories` also creates missing parent folders and does not fail when the folder
  // already exists.
  fs::create_directories(paths.thumbnails, ec);
  if (ec) {
    return std::unexpected(
        catalog::CatalogError::io(ec.value(), "cannot create " + path_text(paths.thumbnails) + ": " + ec.message()));
  }
  return {};
}

catalog::CatalogResult<void> create_catalogue(const LibraryPaths& paths) {
  // Only whether `open_catalog` succeeds matters here; the handle is dropped on return.
  auto db = catalog::open_catalog(paths.database);
  if (!db) return std::unexpected(db.error());
  return {};
}

std::expected<LibraryGate::ChangeLock, std::string> begin_change(AppState& state) {
  // The returned lock is moved out to the caller, who holds it while activating; a refusal comes
  // back as its error text.
  auto change = state.gate().try_begin_change();
  if (!change) return std::unexpected(change.error().to_string());
  return std::move(*change);
}

// An absent value becomes JSON null.
nlohmann::ordered_json optional_int(const std::optional<std::int64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Registry entries come first, in registry order; the default and current folders are appended
// only when no entry already names them.
std::vector<LibraryListItem> list_libraries(const AppState& state) {
  const fs::path current_dir = read_library_paths(state).folder;
  const Settings settings = load_library_settings(state.data_dir);
  std::vector<ListCandidate> candidates;
  candidates.reserve(settings.libraries.size() + 2);
  for (const LibraryEntry& entry : settings.libraries) {
    candidates.push_back(ListCandidate{entry.path, entry.name, entry.lastOpenedMs});
  }
  // If the default and current folders are the same, the second pass finds the candidate the first
  // pass added, and nothing is duplicated.
  for (const fs::path& folder : {state.default_library_dir, current_dir}) {
    const bool listed = std::any_of(candidates.begin(), candidates.end(), [&](const ListCandidate& c) {
      return paths_equal(fs::path(c.path), folder);
    });
    if (!listed) candidates.push_back(ListCandidate{folder.native(), std::nullopt, 0});
  }

  std::vector<LibraryListItem> items;
  items.reserve(candidates.size());
  for (const ListCandidate& candidate : candidates) {
    items.push_back(describe(candidate, state.default_library_dir, current_dir));
  }
  // The current library sorts first, then the most recently opened (200 before 100), then names
  // compared in lower case; added folders with 0 sort after opened ones, and ties keep their input
  // order.
  std::stable_sort(items.begin(), items.end(), [](const LibraryListItem& x, const LibraryListItem& y) {
    if (x.isCurrent != y.isCurrent) return x.isCurrent;
    if (x.lastOpenedMs != y.lastOpenedMs) return x.lastOpenedMs > y.lastOpenedMs;
    return base::unicode_lower(x.name) < base::unicode_lower(y.name);
  });
  return items;
}

nlohmann::ordered_json library_list_json(const std::vector<LibraryListItem>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const LibraryListItem& item : items) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["path"] = item.path;
    row["name"] = item.name;
    row["isCurrent"] = item.isCurrent;
    row["isDefault"] = item.isDefault;
    row["available"] = item.available;
    row["lastOpenedMs"] = item.lastOpenedMs;
    row["files"] = optional_int(item.files);
    row["sources"] = optional_int(item.sources);
    out.push_back(std::move(row));
  }
  return out;
}

// The report is the catalogue statistics JSON with a "models" field added, built from the state's
// model status.
std::expected<nlohmann::ordered_json, std::string> library_report(AppState& state) {
  const LibraryPaths paths = read_library_paths(state);
  auto library = open_library_db(state);
  if (!library) return std::unexpected(std::move(library.error()));
  auto stats = library_statistics(library->db, paths);
  if (!stats) return std::unexpected(stats.error().to_string());
  nlohmann::ordered_json report = catalog::library_stats_json(*stats);
  report["models"] = model_status_json(model_status(state));
  return report;
}

std::expected<ModelStatus, std::string> set_model_options(AppState& state, bool sscd, bool dino) {
  // Setting the options is refused while any job runs.
  if (job_running(state)) return std::unexpected(std::string(kJobRunningText));
  // Loading is the slow part and happens before anything is opened or
  // written; the result is dropped when the switches cannot be stored.
  auto models = load_models(state.model_dirs, ModelSwitches{.use_sscd = sscd, .use_dino = dino});
  {
    auto library = open_library_db(state);
    if (!library) return std::unexpected(std::move(library.error()));
    // Each switch is stored as "1" or "0". If the second write fails, the first stays written
    // while the loaded models are dropped.
    if (auto stored = set_library_setting(library->db, kUseSscdKey, std::string(sscd ? "1" : "0")); !stored) {
      return std::unexpected(stored.error().to_string());
    }
    if (auto stored = set_library_setting(library->db, kUseDinoKey, std::string(dino ? "1" : "0")); !stored) {
      return std::unexpected(stored.error().to_string());
    }
  }
  // The state's handles and switches change only after both settings are stored.
  set_model_handles(state, std::move(models), sscd, dino);
  return model_status(state);
}

// The change lock is taken before the checks, so a refused switch releases it on return. Only the
// current database file name is checked, so a folder holding just the older file is reported as
// not available.
std::expected<LibraryLocation, std::string> switch_library(AppState& state, const std::string& path) {
  auto change = begin_change(state);
  if (!change) return std::unexpected(std::move(change.error()));
  if (path_texts_equal(path, read_library_paths(state).folder)) return std::unexpected(std::string(kAlreadyOpen));
  if (!regular_file_at(fs::path(path) / kLibraryDatabaseName)) return std::unexpected(path + kNotAvailableSuffix);
  auto located = find_library_at(path);
  if (!located) return std::unexpected(located.error().to_string());
  return activate_library(state, *change, *located, std::nullopt);
}

// The "already open" check compares the folder that `find_library_at` returned, not the text that
// was passed in.
std::expected<LibraryLocation, std::string> attach_library(AppState& state, const std::string& path,
                                                           const std::optional<std::string>& name) {
  auto change = begin_change(state);
  if (!change) return std::unexpected(std::move(change.error()));
  auto located = find_library_at(path);
  if (!located) return std::unexpected(located.error().to_string());
  if (path_texts_equal(located->folder, read_library_paths(state).folder)) {
    return std::unexpected(std::string(kAlreadyOpen));
  }
  return activate_library(state, *change, *located, name);
}

std::expected<LibraryLocation, std::string> create_library(AppState& state, const std::string& path,
                                                           const std::optional<std::string>& name) {
  auto change = begin_change(state);
  if (!change) return std::unexpected(std::move(change.error()));
  // The job check comes after the lock, so no new job can slip in between the check and the
  // creation.
  if (job_running(state)) return std::unexpected(std::string(kJobRunningText));
  auto target = resolve_library_target(path);
  if (!target) return std::unexpected(target.error().to_string());
  // Refusing a folder that already has a catalogue is what lets `undo_creation` delete the
  // database files without checking first.
  if (has_catalog_file(target->folder)) return std::unexpected(std::string(kAlreadyContainsLibrary));
  const LibraryPaths paths = library_paths_for(target->folder);
  // Recorded before anything is created, so undoing the creation removes only the entries made
  // here.
  const FoundBeforeCreation found{entry_exists(paths.folder), entry_exists(paths.thumbnails), entry_exists(paths.previews)};

  if (auto made = create_thumbnail_folder(paths); !made) return std::unexpected(made.error().to_string());
  if (auto made = create_catalogue(paths); !made) return std::unexpected(made.error().to_string());
  auto activated = activate_library(state, *change, paths, name);
  // The activation fails only before anything changed, so the library
  // removed here never became current or registered.
  if (!activated) undo_creation(paths, found);
  return activated;
}

// No change lock is taken. `existingFiles` is photos plus videos from an existing catalogue, and
// stays empty when the target holds no library.
std::expected<LocationPlan, std::string> plan_library_location(const AppState& state, const std::string& path) {
  const LibraryPaths current = read_library_paths(state);
  auto target = resolve_library_target(path);
  if (!target) return std::unexpected(target.error().to_string());
  LocationPlan plan;
  plan.dir = path_text(target->folder);
  plan.createsSubfolder = target->creates_subfolder;
  plan.hasLibrary = has_catalog_file(target->folder);
  if (plan.hasLibrary) {
    const LibraryPaths paths = library_paths_for(target->folder);
    auto db = catalog::open_catalog(paths.database);
    // A catalogue that fails to open is reported with the "not a usable catalog" prefix added in
    // front of its error.
    if (!db) return std::unexpected(kNotUsableCatalogue + db.error().to_string());
    auto counts = library_summary(*db);
    if (!counts) return std::unexpected(counts.error().to_string());
    plan.existingFiles = counts->photos + counts->videos;
  }
  plan.isCurrent = paths_equal(target->folder, current.folder);
  return plan;
}

nlohmann::ordered_json location_plan_json(const LocationPlan& plan) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["dir"] = plan.dir;
  out["createsSubfolder"] = plan.createsSubfolder;
  out["hasLibrary"] = plan.hasLibrary;
  out["existingFiles"] = optional_int(plan.existingFiles);
  out["isCurrent"] = plan.isCurrent;
  return out;
}

// The checks run in order: environment lock, running job, absolute path, then same location. Only
// after all of them does the mode choose what happens.
std::expected<LibraryLocation, std::string> set_library_location(AppState& state, const std::string& path,
                                                                 const std::string& mode) {
  if (state.locked_by_env) return std::unexpected(std::string(kLocationFixedByEnv));
  if (job_running(state)) return std::unexpected(std::string(kJobRunningText));
  if (!fs::path(path).is_absolute()) return std::unexpected(std::string(kChooseAbsolute));
  const LibraryPaths current = read_library_paths(state);
  // The target comes straight from `library_paths_for(path)` and does not go through
  // `resolve_library_target` as it does in planning.
  const LibraryPaths target = library_paths_for(path);
  if (path_texts_equal(target.folder, current.folder)) return std::unexpected(std::string(kAlreadyTheLocation));

  // "use" creates the thumbnails folder and the catalogue at the target, or opens them if already
  // there, then activates that library. No undo is done on failure.
  if (mode == "use") {
    auto change = begin_change(state);
    if (!change) return std::unexpected(std::move(change.error()));
    if (auto made = create_thumbnail_folder(target); !made) return std::unexpected(made.error().to_string());
    if (auto made = create_catalogue(target); !made) return std::unexpected(made.error().to_string());
    return activate_library(state, *change, target, std::nullopt);
  }
  if (mode == "move") {
    // The move takes the change lock itself and holds the library
    // exclusively from its copy until the switch.
    if (auto moved = move_current_library(state.data_dir, state.gate(), current, target, library_move_hooks(state));
        !moved) {
      return std::unexpected(moved.error().to_string());
    }
    // The answer is the location read from the state after the move.
    return library_location(state);
  }
  // Any other mode is refused; for example, "copy" gives "unknown mode: copy".
  return std::unexpected(kUnknownModePrefix + mode);
}

void add_library_bodies(CommandBodies& bodies) {
  bodies.set("list_libraries",
             [](CommandCall& call) -> CommandResult { return library_list_json(list_libraries(*call.state)); });
  bodies.set("library_report", [](CommandCall& call) -> CommandResult {
    auto report = library_report(*call.state);
    if (!report) return std::unexpected(std::move(report.error()));
    return std::move(*report);
  });
  bodies.set("set_model_options", [](CommandCall& call) -> CommandResult {
    auto status =
        set_model_options(*call.state, *call.args.get<bool>("sscd"), *call.args.get<bool>("dino"));
    if (!status) return std::unexpected(std::move(status.error()));
    return model_status_json(*status);
  });
  // Wraps a runner that returns an expected `LibraryLocation` into a command body. Being a generic
  // lambda, it accepts each runner lambda's own type and converts a success to location JSON.
  auto location_body = [](auto run) {
    return [run](CommandCall& call) -> CommandResult {
      auto location = run(call);
      if (!location) return std::unexpected(std::move(location.error()));
      return library_location_json(*location);
    };
  };
  // An absent name argument becomes `std::nullopt`.
  auto optional_name = [](const CommandCall& call) -> std::optional<std::string> {
    const std::string* name = call.args.get<std::string>("name");
    return name ? std::optional<std::string>(*name) : std::nullopt;
  };
  bodies.set("switch_library", location_body([](CommandCall& call) {
               return switch_library(*call.state, *call.args.get<std::string>("path"));
             }));
  bodies.set("attach_library", location_body([optional_name](CommandCall& call) {
               return attach_library(*call.state, *call.args.get<std::string>("path"), optional_name(call));
             }));
  bodies.set("create_library", location_body([optional_name](CommandCall& call) {
               return create_library(*call.state, *call.args.get<std::string>("path"), optional_name(call));
             }));
  bodies.set("set_library_location", location_body([](CommandCall& call) {
               return set_library_location(*call.state, *call.args.get<std::string>("path"),
                                           *call.args.get<std::string>("mode"));
             }));
  bodies.set("plan_library_location", [](CommandCall& call) -> CommandResult {
    auto plan = plan_library_location(*call.state, *call.args.get<std::string>("path"));
    if (!plan) return std::unexpected(std::move(plan.error()));
    return location_plan_json(*plan);
  });
}

}  // namespace morvane::desktop
