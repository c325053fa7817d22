// The files that install the agent as a background service: the systemd
// unit (per user or system-wide) and the XDG autostart entry, with every
// field that carries a path escaped for the format that reads it back.
//
// Paths reach these formats as UTF-8 text without control characters other
// than tab in arguments (check_unit_path refuses the rest): a unit file is line-based
// text, and a desktop entry's strings are UTF-8.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvane/agent/errors/agent_error.h"

namespace morvane::agent {

// Refuses text that a unit or desktop entry cannot carry exactly: not valid
// UTF-8, or holding a control character (tab passes when `tab_allowed`:
// arguments carry it escaped, but systemd refuses it in a program's name).
// `label` names the path in the message ("service data directory", "agent
// executable").
AgentResult<void> check_unit_path(std::string_view text, std::string_view label, bool tab_allowed = true);

// One word of ExecStart=: double-quoted, with C escapes for backslash,
// double quote and tab, "%" doubled (specifiers) and, for arguments but not
// for the program itself, "$" doubled (systemd expands variables only in
// arguments).
std::string systemd_exec_word(std::string_view text, bool is_program);

// A whole Environment= value for one variable: "NAME=value" quoted and
// escaped like an ExecStart word, without "$" doubling (Environment= does
// not expand variables).
std::string systemd_environment_value(std::string_view name, std::string_view value);

// A path-valued setting (WorkingDirectory=): taken verbatim apart from
// specifiers, so only "%" is doubled. The value must not begin or end with
// white space nor end with a backslash (a line continuation); paths are
// checked for that before they get here.
std::string systemd_path_value(std::string_view path);

// One argument of a desktop entry's Exec= key, quoted when it holds a
// reserved character, with "%" doubled (field codes). The result still
// needs desktop_string_value, which the whole Exec= value goes through.
std::string desktop_exec_argument(std::string_view text);

// A desktop entry string value: backslash, tab, line feed and carriage
// return as \\, \t, \n, \r.
std::string desktop_string_value(std::string_view text);

struct UnitInputs {
  std::filesystem::path executable;
  std::filesystem::path data_dir;
  std::filesystem::path home;
  // The system service's account; absent for a per-user unit.
  std::optional<std::string> account;
};

// morvane-agent.service: Type=notify, the agent started with `--data-dir
// DIR __service-run`, restarted on failure, TimeoutStopSec matching the
// serve sequence's stop bound.
std::string render_service_unit(const UnitInputs& inputs);

// morvane-agent.desktop for $XDG_CONFIG_HOME/autostart, starting the same
// command at login where no systemd user manager runs.
std::string render_autostart_entry(const UnitInputs& inputs);

}  // namespace morvane::agent
