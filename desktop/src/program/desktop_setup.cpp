// The set-up hook, step by step. Nothing is undone when a later step fails:
// the program then ends, and the next start begins from the beginning.
#include "morvane/desktop/program/desktop_setup.h"

#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "morvane/base/files/file_util.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/inference/inference_provider.h"
#include "morvane/catalog/media/heic_or_preview.h"
#include "morvane/catalog/tools/tool_location.h"
#include "morvane/desktop/library/console_database.h"
#include "morvane/desktop/library/library_move.h"
#include "morvane/desktop/library/library_registry.h"
#include "morvane/desktop/library/library_settings.h"
#include "morvane/desktop/media/media_pool.h"

namespace morvane::desktop {

namespace fs = std::filesystem;

namespace {

std::string model_state(const std::unique_ptr<catalog::SharedModelSession>& shared) {
  if (!shared) return "absent";
  std::lock_guard lock(shared->lock);
  return fmt::format("loaded ({})", catalog::accelerator_display_name(shared->model.accelerator));
}

// The library folder named by MORVANE_DATA_DIR; an empty value names none,
// like the other folder overrides.
std::optional<fs::path> library_folder_from_env(const base::EnvLookup& env) {
  auto value = env("MORVANE_DATA_DIR");
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*value);
}

// The model switches of the opened library: read, settled, and stored where
// the library has no row yet, so later starts and other programs read the
// same choice. A row that cannot be read or stored fails the start.
catalog::CatalogResult<ModelSwitches> settle_model_switches(catalog::Database& library, const Settings& legacy,
                                                            const base::EnvLookup& env) {
  ModelSwitches switches;

  auto dino_row = get_library_setting(library, kUseDinoKey);
  const std::optional<std::string> dino_value = dino_row ? *dino_row : std::nullopt;
  std::string dino_text_for_new_row = "0";
  if (dino_value == "1") {
    switches.use_dino = true;
    dino_text_for_new_row = "1";
  } else if (!dino_value && legacy.useDino == true) {
    switches.use_dino = true;
    dino_text_for_new_row = "1";
  } else {
    const auto variable = env("MORVANE_DINOHASH");
    // The variable turns DINO on for this run only; it is never stored.
    switches.use_dino = variable && *variable == "1";
  }

  switches.use_sscd = legacy.useSscd.value_or(true);
  if (auto sscd_row = get_library_setting(library, kUseSscdKey); sscd_row && *sscd_row) {
    switches.use_sscd = **sscd_row == "1";
  }

  auto sscd_again = get_library_setting(library, kUseSscdKey);
  if (!sscd_again) return std::unexpected(sscd_again.error());
  if (!*sscd_again) {
    if (auto stored = set_library_setting(library, kUseSscdKey, std::string(switches.use_sscd ? "1" : "0"));
        !stored) {
      return std::unexpected(stored.error());
    }
  }
  auto dino_again = get_library_setting(library, kUseDinoKey);
  if (!dino_again) return std::unexpected(dino_again.error());
  if (!*dino_again) {
    if (auto stored = set_library_setting(library, kUseDinoKey, dino_text_for_new_row); !stored) {
      return std::unexpected(stored.error());
    }
  }
  return switches;
}

}  // namespace

catalog::CatalogResult<LibraryPaths> prepare_library(const fs::path& folder) {
  LibraryPaths paths = library_paths_for(folder);
  std::error_code ec;
  const bool present = fs::exists(folder, ec);
  const bool parent_present =
      folder.has_parent_path() && folder.parent_path() != folder && fs::exists(folder.parent_path(), ec);
  if (!present && !parent_present) {
    return std::unexpected(catalog::CatalogError::other(path_text(folder) + std::string(kNotAvailableSuffix)));
  }
  fs::create_directories(paths.thumbnails, ec);
  if (ec) {
    return std::unexpected(catalog::CatalogError::io(
        ec.value(), "cannot create " + path_text(paths.thumbnails) + ": " + base::errno_text(ec.value())));
  }
  auto db = catalog::open_catalog(paths.database);
  if (!db) return std::unexpected(db.error());
  return paths;
}

std::string model_summary(const catalog::DescriptorModels& models) {
  return fmt::format("sscd: {}, dinohash: {}", model_state(models.sscd), model_state(models.dino));
}

std::expected<void, std::string> reset_agent_session_counters(const AppState& state) {
  auto console = open_controller_db_for_libraries(state.data_dir);
  if (!console) return std::unexpected(console.error().to_string());
  auto reset = console->execute("UPDATE agents SET session_bytes_sent=0,session_bytes_received=0,next_poll_at=0");
  if (!reset) return std::unexpected(reset.error().to_string());
  return {};
}

std::expected<void, std::string> desktop_setup(AppHandle& app, const DesktopOutput& output,
                                               const SetupEnvironment& environment) {
  const base::EnvLookup& env = environment.env;
  const fs::path data_dir = app.data_dir();
  const fs::path& default_library_dir = data_dir;

  // A move cut short by a crash is finished or undone before any library is
  // picked, so neither a half copy nor a half-removed library is opened.
  if (auto finished = finish_interrupted_library_move(data_dir); !finished) {
    return std::unexpected(finished.error().to_string());
  }

  const std::optional<fs::path> env_folder = library_folder_from_env(env);
  const bool locked_by_env = env_folder.has_value();
  fs::path folder;
  if (env_folder) {
    folder = *env_folder;
  } else {
    const Settings registry = load_library_settings(data_dir);
    folder = registry.libraryDir ? fs::path(*registry.libraryDir) : default_library_dir;
  }

  std::optional<fs::path> fallback_from;
  auto prepared = prepare_library(folder);
  if (!prepared) {
    if (locked_by_env || path_texts_equal(folder, default_library_dir)) {
      return std::unexpected(prepared.error().to_string());
    }
    output.err(fmt::format("warning: library at {} unavailable ({}); using the default location", path_text(folder),
                           prepared.error().to_string()));
    prepared = prepare_library(default_library_dir);
    if (!prepared) return std::unexpected(prepared.error().to_string());
    fallback_from = folder;
  }
  const LibraryPaths library = *prepared;
  output.out("library: " + path_text(library.folder));

  if (!locked_by_env) {
    // Remembered as opened; the active folder stays as recorded, so a
    // library that was unavailable is tried again at the next start.
    Settings registry = load_library_settings(data_dir);
    remember_library(registry.libraries, path_text(library.folder), std::nullopt);
    (void)save_library_settings(data_dir, registry);
  }

  const std::size_t media_threads =
      media_pool_size(environment.processors ? environment.processors() : logical_processors());
  auto media_pool = MediaPool::start(media_threads);
  if (!media_pool) return std::unexpected(media_pool.error());

  // The installation's share/morvane joins the resource folders; the list
  // is fixed for the process by its first use, which this is.
  const catalog::ResourceFolders& resources = catalog::resource_root({app.resource_dir()});

  std::optional<catalog::ExifToolCommand> exiftool = catalog::find_exiftool(resources, env);
  if (exiftool) {
    catalog::publish_exiftool_command(*exiftool);
    output.out("exiftool: " + path_text(exiftool->script));
  } else {
    output.err(kExifToolMissingWarning);
  }

  std::vector<fs::path> model_dirs = catalog::models_dir(resources, env);

  // Held open from here to the end of the hook.
  auto library_db = catalog::open_catalog(library.database);
  if (!library_db) return std::unexpected(library_db.error().to_string());

  const Settings legacy = load_library_settings(data_dir);
  auto switches = settle_model_switches(*library_db, legacy, env);
  if (!switches) return std::unexpected(switches.error().to_string());

  auto models = load_models(model_dirs, *switches);
  output.out("models: " + model_summary(*models));
  for (const std::string& problem : models->problems) output.err("warning: " + problem);

  auto state = std::make_shared<AppState>(AppStateInit{
      .data_dir = data_dir,
      .default_library_dir = default_library_dir,
      .model_dirs = std::move(model_dirs),
      .fallback_from = fallback_from,
      .exiftool = exiftool,
      .media_pool = std::move(*media_pool),
      .locked_by_env = locked_by_env,
      .library_paths = library,
      .models = std::move(models),
      .use_sscd = switches->use_sscd,
      .use_dino = switches->use_dino,
      .env = env,
  });
  (void)app.state().manage(std::move(state));
  const auto registered = app.state().get<AppState>();

  if (auto reset = reset_agent_session_counters(*registered); !reset) return std::unexpected(reset.error());

  library_db->close();
  return {};
}

}  // namespace morvane::desktop
