// The agent's command line on CLI11.
#include "morvane/agent/program/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <ostream>

#include "morvane/base/text/utf8.h"

namespace morvane::agent {

namespace {

constexpr std::string_view kDataDirHelp =
    "Agent state directory (catalog.sqlite, agent.sqlite, thumbnails and certificates)";
constexpr std::string_view kErrorFileHelp =
    "Also write a failure's message to this file (used when the web interface runs a command elevated through "
    "pkexec, which does not show the elevated process's output)";
constexpr std::string_view kInstallAbout = "Register and start the agent at system boot. Run as root";
constexpr std::string_view kInstallLongAbout =
    "Register and start the agent at system boot. Run as root.\n\n"
    "With --user the agent runs for the current user instead: a systemd user service started at login (XDG "
    "autostart where systemd is unavailable), using the user's agent state and needing no root.\n";
constexpr std::string_view kNoOpenHelp = "Print the address instead of opening a browser";

// Global options belong to every level of the tree, so they may follow the
// subcommand words as well as precede them.
void add_global_options(CLI::App& app) {
  app.add_option("--data-dir")->description(std::string(kDataDirHelp))->type_name("DATA_DIR");
  // An empty group hides --error-file from the help output while it still parses.
  app.add_option("--error-file")->description(std::string(kErrorFileHelp))->type_name("ERROR_FILE")->group("");
}

// A "help" subcommand that names the command whose help to print.
void add_help_subcommand(CLI::App& app) {
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  // One or more words are expected, naming a path of nested subcommands, for example "help peer
  // pair".
  help->add_option("COMMAND")
      ->description("The subcommand whose help to print")
      ->expected(1, -1)
      ->allow_extra_args()
      ->type_name("");
  add_global_options(*help);
}

CLI::App* add_command(CLI::App& parent, std::string name, std::string_view about, bool shown = true) {
  auto* sub = parent.add_subcommand(std::move(name), std::string(about));
  // An empty group keeps the command out of its parent's help listing; it still parses.
  if (!shown) sub->group("");
  add_global_options(*sub);
  return sub;
}

void add_positional(CLI::App& app, const std::string& value_name) {
  // A required positional with an empty type name, so the help shows only the value name.
  app.add_option(value_name)->type_name("")->required();
}

void add_peer_subcommands(CLI::App& peer) {
  struct Entry {
    std::string_view name;
    std::vector<std::string> positionals;
    std::string_view about;
  };
  const Entry entries[] = {
      {"pair", {"ENDPOINT", "PAIR_CODE", "FINGERPRINT"}, "Pair with another agent, using a pair code it created"},
      {"list", {}, "The paired agents and the folders copied from them"},
      {"folders", {}, "The folders the paired agents can give"},
      {"subscribe", {"OWNER_ID", "FOLDER_ID"}, "Keep a copy of a folder of another agent"},
      {"unsubscribe", {"OWNER_ID", "FOLDER_ID"}, "Stop keeping a copy of a folder, and drop the copy"},
      {"resync", {"OWNER_ID", "FOLDER_ID"}, "Drop the copy of a folder and read it again from the start"},
      {"remove", {"AGENT_ID"}, "Forget a paired agent"},
      {"set-endpoint",
       {"AGENT_ID", "ENDPOINT"},
       "Change how a paired agent is reached (host:port), when its address changed. The agent answering there must "
       "be the same agent (its certificate is checked)"},
      {"sync", {}, "Bring every copy up to date now"},
  };
  // Positionals are declared in the listed order, and read_matches collects them into
  // PeerCommand::arguments in the same order.
  for (const auto& entry : entries) {
    auto* sub = add_command(peer, std::string(entry.name), entry.about);
    for (const auto& positional : entry.positionals) add_positional(*sub, positional);
  }
  add_help_subcommand(peer);
}

void add_agent_subcommands(CLI::App& app) {
  auto* run = add_command(app, "run", "Run the TLS gRPC listener and periodic scanner", false);
  run->add_option("--listen")->description("Override and persist the configured listen address")->type_name("LISTEN");

  auto* service = add_command(app, "service", "Install or remove the native background service");
  // Exactly one of install and uninstall must follow.
  service->require_subcommand(1);
  auto* install = add_command(*service, "install", kInstallAbout);
  install->add_flag("--user")->description("Run the agent for the current user with its state in the user's data folder");
  install->add_option("--service-user")->description("Linux account used by the system service; it is created when absent")
      ->type_name("SERVICE_USER")
      ->default_val(std::string(kDefaultServiceUser));
  install->add_option("--executable")->description("Override the executable registered with the service manager")
      ->type_name("EXECUTABLE")
      ->group("");
  install->add_flag("--restart")->description("Restart a running per-user agent even when its registration is unchanged")
      ->group("");
  auto* uninstall =
      add_command(*service, "uninstall", "Stop and unregister the service without deleting its catalog or credentials");
  // This flag has no description in the help.
  uninstall->add_flag("--user");
  add_help_subcommand(*service);

  auto* setup_ui = add_command(app, "setup-ui",
                               "Open the setup page: the agent's name and thumbnail format, and installing or removing "
                               "the background service. The page is served until this command ends");
  setup_ui->add_flag("--no-open")->description(std::string(kNoOpenHelp));
  setup_ui->add_flag("--system")->description("Manage the system-wide service's agent instead of the current user's");

  auto* manage =
      add_command(app, "manage", "Print the address of the management console the running service hosts, and open it");
  manage->add_flag("--no-open")->description(std::string(kNoOpenHelp));
  manage->add_flag("--system")->description("Use the system-wide service's agent instead of the current user's");

  auto* setup = add_command(app, "setup", "Install/start the background service and open its management console");
  setup->add_flag("--system")->description("Manage the system-wide service's agent instead of the current user's (run as root/admin to also "
                  "install the service)");

  auto* local_setup = add_command(app, "local-setup",
                                  "Prepare this computer's agent for the console that installs it: initialize it on a "
                                  "free loopback port when needed and print its endpoint, fingerprint and a pair code "
                                  "as JSON",
                                  false);
  local_setup->add_option("--name")->type_name("NAME");

  auto* add_folder = add_command(app, "local-add-folder",
                                 "Publish a folder for the console on this computer, through the running service, and "
                                 "print the new folder's id",
                                 false);
  add_positional(*add_folder, "PATH");

  auto* peer = add_command(app, "peer",
                           "Pair with other agents and choose which of their folders to keep a copy of (through the "
                           "running service)");
  peer->require_subcommand(1);
  add_peer_subcommands(*peer);

  add_command(app, "__service-run", "Systemd service entry point", false);
  add_help_subcommand(app);
}

// The chosen subcommands, outermost first.
std::vector<CLI::App*> chosen_path(CLI::App& app) {
  // Follows the first chosen subcommand at each level until a level has none.
  std::vector<CLI::App*> path{&app};
  for (;;) {
    auto chosen = path.back()->get_subcommands();
    if (chosen.empty()) return path;
    path.push_back(chosen.front());
  }
}

// path[0] is the root, which program_name stands for: root → peer → pair gives "<program> peer
// pair".
std::string command_words(const std::vector<CLI::App*>& path, std::string_view program_name) {
  std::string words(program_name);
  for (std::size_t i = 1; i < path.size(); ++i) words += " " + path[i]->get_name();
  return words;
}

// Whether a command was given with no words of its own after it.
bool given_bare(const CLI::App& app) {
  if (!app.get_subcommands().empty()) return false;
  for (const auto* option : app.get_options()) {
    // Any counted option, the help flag included, makes the command not bare.
    if (option->count() > 0) return false;
  }
  return true;
}

// The help page of `command`, whose words from the program on are `words`.
std::string help_of(const CLI::App& command, const std::string& words) {
  return command.get_formatter()->make_help(&command, words, CLI::AppFormatMode::Normal);
}

int refuse(CLI::App& app, std::string_view program_name, std::string_view message, std::ostream& err) {
  const auto path = chosen_path(app);
  err << "error: " << message << "\n\n"
      << CLI::Formatter().make_usage(path.back(), command_words(path, program_name)) << "\n"
      << "For more information, try '--help'.\n";
  // Exit status 2 for usage errors, with the usage line of the deepest chosen command.
  return 2;
}

std::optional<std::string> value_of(CLI::App& app, const std::string& name) {
  // The no-throw lookup yields nullptr for names this level does not declare.
  auto* option = app.get_option_no_throw(name);
  if (option == nullptr || option->count() == 0) return std::nullopt;
  return option->as<std::string>();
}

// get_option throws for undeclared names, so only declared flags may be asked for.
bool flag(CLI::App& app, const std::string& name) { return app.get_option(name)->count() > 0; }

// Reads the matched words into a Cli; an error text for a value the grammar
// cannot carry.
std::variant<Cli, std::string> read_matches(const std::vector<CLI::App*>& path) {
  Cli cli;
  // The deepest occurrence of a global option wins.
  for (auto* level : path) {
    // Later levels overwrite earlier ones: "--data-dir /a peer --data-dir /b list" yields /b.
    if (auto v = value_of(*level, "--data-dir")) cli.data_dir = std::filesystem::path(*v);
    if (auto v = value_of(*level, "--error-file")) cli.error_file = std::filesystem::path(*v);
  }
  if (path.size() < 2) return std::string("a subcommand is required but one was not provided");
  CLI::App& sub = *path.back();
  // The command is named by the first level below the root, while its options are read from the
  // deepest level.
  const std::string name = path[1]->get_name();

  std::vector<std::string> texts;  // text values, checked below
  // Records each value that is present, for the UTF-8 check at the end.
  auto text = [&](const std::string& option) {
    auto v = value_of(sub, option);
    if (v) texts.push_back(*v);
    return v;
  };
  if (name == "run") {
    cli.command = RunCommand{.listen = text("--listen")};
  } else if (name == "service") {
    if (path.size() < 3) return std::string("a subcommand is required but one was not provided");
    if (sub.get_name() == "install") {
      ServiceInstallCommand install;
      install.user = flag(sub, "--user");
      install.service_user = sub.get_option("--service-user")->as<std::string>();
      // The option has a default value, so service_user is always set and always checked.
      texts.push_back(install.service_user);
      // Path values such as --executable, --data-dir and --error-file are not added to texts and
      // skip the UTF-8 check.
      if (auto v = value_of(sub, "--executable")) install.executable = std::filesystem::path(*v);
      install.restart = flag(sub, "--restart");
      cli.command = std::move(install);
    } else {
      // Uninstall is the only other service subcommand that reaches here, because "help" is
      // handled before read_matches.
      cli.command = ServiceUninstallCommand{.user = flag(sub, "--user")};
    }
  } else if (name == "setup-ui") {
    cli.command = SetupUiCommand{.no_open = flag(sub, "--no-open"), .system = flag(sub, "--system")};
  } else if (name == "manage") {
    cli.command = ManageCommand{.no_open = flag(sub, "--no-open"), .system = flag(sub, "--system")};
  } else if (name == "setup") {
    cli.command = SetupCommand{.system = flag(sub, "--system")};
  } else if (name == "local-setup") {
    cli.command = LocalSetupCommand{.name = text("--name")};
  } else if (name == "local-add-folder") {
    // PATH is a required positional, so after a successful parse it holds a value.
    cli.command = LocalAddFolderCommand{.path = *text("PATH")};
  } else if (name == "peer") {
    if (path.size() < 3) return std::string("a subcommand is required but one was not provided");
    PeerCommand peer{.command = sub.get_name(), .arguments = {}};
    // Only positional options are read, in their declared order.
    for (const auto* option : sub.get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      peer.arguments.push_back(*text(option->get_name()));
    }
    cli.command = std::move(peer);
  } else if (name == "__service-run") {
    cli.command = ServiceRunCommand{};
  } else {
    return "the subcommand '" + name + "' wasn't recognized";
  }
  for (const auto& value : texts) {
    // The first invalid value ends parsing, shown in its lossy UTF-8 form.
    if (!base::is_valid_utf8(value)) return std::string("invalid UTF-8 was found in a value: ") + base::utf8_lossy(value);
  }
  return cli;
}

}  // namespace

std::unique_ptr<CLI::App> agent_cli_command(std::string_view program_name) {
  auto app = std::make_unique<CLI::App>("Morvane remote catalog agent", std::string(program_name));
  app->set_version_flag("-V,--version", std::string(kAgentProgramName) + " " + std::string(kAgentVersion),
                        "Print version");
  app->set_help_flag("-h,--help", "Print help");
  app->require_subcommand(1);
  add_global_options(*app);
  add_agent_subcommands(*app);
  return app;
}

ParsedCommandLine parse_command_line(std::string_view program_name, std::span<const std::string> args,
                                     std::ostream& out, std::ostream& err) {
  auto app = agent_cli_command(program_name);
  if (args.empty()) {
    // No words at all prints the root help to the error stream, with status 2.
    err << help_of(*app, std::string(program_name));
    return 2;
  }
  // `service install` has a longer description that only --help shows.
  if (std::find(args.begin(), args.end(), "--help") != args.end()) {
    app->get_subcommand("service")->get_subcommand("install")->description(std::string(kInstallLongAbout));
  }
  // CLI11's vector overload of parse takes the arguments in reverse order and consumes them from
  // the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const auto path = chosen_path(*app);
    // The help shown is that of the deepest command chosen before the help flag.
    out << help_of(*path.back(), command_words(path, program_name));
    return 0;
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << "\n";
    return 0;
  } catch (const CLI::RequiredError& error) {
    // A command that needs a subcommand and was given no words at all
    // answers with its help.
    const auto path = chosen_path(*app);
    CLI::App& last = *path.back();
    // "<program> peer" with nothing else: peer needs a subcommand, the last word is its own name
    // and it got no options, so its help is printed with status 2.
    if (path.size() > 1 && last.get_require_subcommand_min() > 0 && args.back() == last.get_name() &&
        given_bare(last)) {
      err << help_of(last, command_words(path, program_name));
      return 2;
    }
    // A word where a subcommand belongs is reported as such, not as a
    // missing subcommand.
    if (last.get_require_subcommand_min() > 0 && last.get_subcommands().empty()) {
      const auto left = last.remaining();
      // "<program> peer frobnicate" leaves "frobnicate" unparsed and is reported as an
      // unrecognized subcommand; a leftover starting with "-" is reported as an unexpected
      // argument.
      if (!left.empty() && !left.front().starts_with("-")) {
        return refuse(*app, program_name, "unrecognized subcommand '" + base::utf8_lossy(left.front()) + "'", err);
      }
      if (!left.empty()) {
        return refuse(*app, program_name, "unexpected argument '" + base::utf8_lossy(left.front()) + "'", err);
      }
    }
    return refuse(*app, program_name, error.what(), err);
  } catch (const CLI::ParseError& error) {
    return refuse(*app, program_name, error.what(), err);
  }

  const auto path = chosen_path(*app);
  if (path.back()->get_name() == "help" && path.size() >= 2) {
    // "help [COMMAND...]": the help of the named command, below the command
    // that holds this "help".
    std::vector<CLI::App*> target(path.begin(), path.end() - 1);
    const auto* named = path.back()->get_option("COMMAND");
    const auto words_named = named->count() > 0 ? named->as<std::vector<std::string>>() : std::vector<std::string>{};
    for (const auto& word : words_named) {
      // The filtered lookup searches every declared subcommand of that level, not only the chosen
      // ones.
      auto named = target.back()->get_subcommands([&](CLI::App* sub) { return sub->get_name() == word; });
      CLI::App* next = named.empty() ? nullptr : named.front();
      if (next == nullptr) {
        err << "error: the subcommand '" << base::utf8_lossy(word) << "' wasn't recognized\n";
        return 2;
      }
      target.push_back(next);
    }
    std::string words(program_name);
    for (std::size_t i = 1; i < target.size(); ++i) words += " " + target[i]->get_name();
    out << help_of(*target.back(), words);
    return 0;
  }
  auto read = read_matches(path);
  // Problems found while reading the values are reported like parse errors, with usage and status
  // 2.
  if (auto* problem = std::get_if<std::string>(&read)) return refuse(*app, program_name, *problem, err);
  return std::get<Cli>(std::move(read));
}

}  // namespace morvane::agent
