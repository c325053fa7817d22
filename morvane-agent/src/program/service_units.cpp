/*
 * Renders the systemd unit and the desktop autostart entry that start the agent as `--data-dir
 * <dir> __service-run`, escaping each value for the format it lands in. systemd values are wrapped
 * in double quotes with C escapes and have '%' doubled, and '$' too in arguments. Autostart Exec
 * arguments are quoted only when they need it, then the whole Exec line gets the desktop string
 * escapes, so such a value passes through two layers. check_unit_path screens text for invalid
 * UTF-8 and for control characters before it is recorded.
 */
#include "morvane/agent/program/service_units.h"

#include <fmt/format.h>

#include "morvane/agent/program/serve.h"
#include "morvane/base/text/utf8.h"

namespace morvane::agent {

namespace {

constexpr std::string_view kDisplayName = "Morvane Remote Catalog Agent";
constexpr std::string_view kDescription = "Scans remote media and serves metadata to Morvane consoles";

// The C escapes both formats read back: backslash, tab, line feed, carriage
// return, and the double quote where the value is quoted. False when `c`
// needs none.
bool append_c_escape(std::string& out, char c, bool quote) {
  // With `quote` false a double quote returns false, so the caller copies it unchanged.
  switch (c) {
    case '\\': out += "\\\\"; return true;
    case '\t': out += "\\t"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '"':
      if (!quote) return false;
      out += "\\\"";
      return true;
    default: return false;
  }
}

// '%' is always doubled because systemd expands %-specifiers, and '$' only with `double_dollar`:
// 50%$x becomes "50%%$$x" with it and "50%%$x" without.
std::string systemd_quoted(std::string_view text, bool double_dollar) {
  std::string out = "\"";
  for (const char c : text) {
    if (append_c_escape(out, c, true)) continue;
    if (c == '%' || (c == '$' && double_dollar)) out += c;
    out += c;
  }
  out += '"';
  return out;
}

bool desktop_reserved(char c) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string_view::npos;
}

std::string exec_words(const UnitInputs& in) {
  return fmt::format("{} {} {} {}", systemd_exec_word(in.executable.native(), true),
                     systemd_exec_word("--data-dir", false), systemd_exec_word(in.data_dir.native(), false),
                     systemd_exec_word("__service-run", false));
}

}  // namespace

AgentResult<void> check_unit_path(std::string_view text, std::string_view label, bool tab_allowed) {
  if (!base::is_valid_utf8(text)) {
    return fail(AgentError::other(fmt::format("{} must be valid UTF-8 text to be recorded in a unit", label)));
  }
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Tab passes only with `tab_allowed`; every other byte below 0x20 and DEL fails, while bytes
    // from 0x80 up pass because UTF-8 was checked above.
    if ((u < 0x20 && !(c == '\t' && tab_allowed)) || u == 0x7f) {
      return fail(AgentError::other(fmt::format("{} contains unsupported control characters", label)));
    }
  }
  return {};
}

// The program word keeps '$' single, and argument words get it doubled so systemd passes it
// through literally.
std::string systemd_exec_word(std::string_view text, bool is_program) { return systemd_quoted(text, !is_program); }

std::string systemd_environment_value(std::string_view name, std::string_view value) {
  return systemd_quoted(fmt::format("{}={}", name, value), false);
}

// Only '%' is doubled and no quotes are added, for settings such as WorkingDirectory that take a
// bare path.
std::string systemd_path_value(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string desktop_exec_argument(std::string_view text) {
  // Quoting is decided once for the whole argument: an empty one, or one holding any reserved
  // character, is quoted, so /opt/my app becomes "/opt/my app"; '%' is doubled either way.
  bool quote = text.empty();
  for (const char c : text) quote = quote || desktop_reserved(c);
  std::string out;
  if (quote) out += '"';
  for (const char c : text) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string desktop_string_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (!append_c_escape(out, c, false)) out += c;
  }
  return out;
}

std::string render_service_unit(const UnitInputs& in) {
  // An account means a system-wide unit; without one the unit is per-user and gets no User= line
  // and no network ordering.
  const bool system = in.account.has_value();
  std::string unit = "[Unit]\n";
  unit += fmt::format("Description={}\n", kDisplayName);
  if (system) {
    // Consoles and peers reach the agent over the network.
    unit += "Wants=network-online.target\nAfter=network-online.target\n";
  }
  unit += "\n[Service]\n";
  // Type=notify pairs with the READY=1 datagram that `__service-run` sends, and NotifyAccess=main
  // accepts it only from the main process.
  unit += "Type=notify\nNotifyAccess=main\n";
  unit += fmt::format("ExecStart={}\n", exec_words(in));
  unit += fmt::format("WorkingDirectory={}\n", systemd_path_value(in.data_dir.native()));
  unit += fmt::format("Environment={}\n", systemd_environment_value("HOME", in.home.native()));
  if (system) unit += fmt::format("User={}\n", *in.account);
  unit += "NoNewPrivileges=yes\n";
  unit += "Restart=on-failure\nRestartSec=5s\n";
  // Readiness follows opening the state, which upgrades the schema of a
  // large catalogue first; that may take longer than systemd's default.
  unit += "TimeoutStartSec=15min\n";
  // The serve sequence ends within its stop grace; after this systemd kills it,
  // and an install or uninstall waits as long.
  unit += fmt::format("TimeoutStopSec={}s\n", kServiceStopTimeout.count());
  unit += "\n[Install]\n";
  unit += fmt::format("WantedBy={}\n", system ? "multi-user.target" : "default.target");
  return unit;
}

std::string render_autostart_entry(const UnitInputs& in) {
  const std::string exec = fmt::format("{} --data-dir {} __service-run", desktop_exec_argument(in.executable.native()),
                                       desktop_exec_argument(in.data_dir.native()));
  std::string entry = "[Desktop Entry]\nType=Application\n";
  entry += fmt::format("Name={}\n", kDisplayName);
  entry += fmt::format("Comment={}\n", kDescription);
  // The Exec line is escaped a second time as a string value, so a backslash added by
  // desktop_exec_argument is written doubled.
  entry += fmt::format("Exec={}\n", desktop_string_value(exec));
  entry += "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  return entry;
}

}  // namespace morvane::agent
