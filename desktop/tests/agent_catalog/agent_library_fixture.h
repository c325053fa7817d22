// A library folder with its catalogue and the application state over it,
// beside the agent registry's controller.sqlite: what the tests of work
// that spans the library and the console database share.
#pragma once

#include <memory>
#include <string>

#include "agents/agent_registry_fixture.h"
#include "morvane/desktop/library/library_folder.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop::testing {

class AgentLibraryTest : public AgentRegistryTest {
 protected:
  void SetUp() override {
    AgentRegistryTest::SetUp();
    const auto folder = dir() / "library";
    library = {folder, folder / "library.sqlite", folder / "thumbnails", folder / "previews"};
    auto catalog = catalog::open_catalog(library.database);
    ASSERT_TRUE(catalog) << catalog.error().to_string();
    AppStateInit init;
    init.data_dir = data();
    init.default_library_dir = data();
    init.library_paths = library;
    state = std::make_shared<AppState>(std::move(init));
  }

  // What the sqlite3 shell prints for `statement` on library.sqlite.
  std::string library_sql(const std::string& statement) const { return sqlite3_shell(library.database, statement); }
  std::string library_dir() const { return path_text(library.folder); }

  LibraryPaths library;
  std::shared_ptr<AppState> state;
};

}  // namespace morvane::desktop::testing
