/*
 * Locates the agent program, runs it as a child process against a data folder, and turns what it
 * prints into results or error text. agent_program_path takes the first regular file among these
 * candidates, in order: the environment variable, the file beside this program, then
 * ../libexec/morvane. Every command here goes through run_agent_program, which puts --data-dir
 * first and waits without a time limit. On exit 0 it returns trimmed stdout; otherwise it returns
 * stderr without its "error: " prefixes. read_agent_setup checks the local-setup JSON for four
 * string fields, and the service wrappers keep only success or failure.
 */
#include "morvane/desktop/local_agent/agent_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "morvane/base/files/data_dirs.h"
#include "morvane/base/json/json_reader.h"
#include "morvane/base/process/process.h"
#include "morvane/base/text/utf8.h"

namespace morvane::desktop {

namespace {

bool is_program_file(const std::filesystem::path& path) {
  struct stat st {};
  // The empty path is rejected before stat is called. stat follows symbolic links, so a link to a
  // regular file counts, while a directory fails S_ISREG.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::filesystem::path> own_program_path() {
  char buffer[PATH_MAX];
  // readlink does not add a terminator and cuts long targets silently. A length that fills the
  // whole buffer may be cut, so it is rejected along with errors.
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(length)));
}

std::string trimmed_text(std::string_view bytes) {
  return std::string(base::trim_unicode_whitespace(base::utf8_lossy(bytes)));
}

// Line and column (1-based, in characters) just past the end of `text`:
// where a reader that wanted more of the object stopped.
std::string end_position(std::string_view text) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (const char c : text) {
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("at line {} column {}", line, column);
}

std::expected<void, std::string> run_for_status(const std::filesystem::path& program,
                                                const std::filesystem::path& data_dir,
                                                const std::vector<std::string>& words) {
  // The command's output is dropped; only success or the error text is kept.
  auto ran = run_agent_program(program, data_dir, words);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> agent_program_path(const base::EnvLookup& env,
                                                                     const std::filesystem::path& own_program) {
  std::vector<std::filesystem::path> candidates;
  // The environment choice is tried first and taken as given. A relative value is resolved against
  // the current folder by absolute().
  if (auto chosen = env(kAgentBinVariable)) candidates.emplace_back(*chosen);
  if (own_program.has_parent_path()) {
    const auto folder = own_program.parent_path();
    candidates.push_back(folder / kAgentProgramName);
    // For example, with own program /usr/bin/morvane, the candidates are /usr/bin/<name> and then
    // /usr/bin/../libexec/morvane/<name>, left unnormalised.
    candidates.push_back(folder / ".." / "libexec" / "morvane" / kAgentProgramName);
  }
  for (const auto& candidate : candidates) {
    // Started by absolute path, so a bare name is never looked up on PATH.
    if (is_program_file(candidate)) return std::filesystem::absolute(candidate);
  }
  return std::unexpected(std::string(kAgentNotIncludedText));
}

std::expected<std::filesystem::path, std::string> agent_program_path() {
  // If readlink fails, the path is empty and has no parent, so only the environment variable can
  // supply a candidate.
  return agent_program_path(base::process_env(), own_program_path().value_or(std::filesystem::path()));
}

std::filesystem::path local_agent_data_dir(const base::EnvLookup& env) {
  return base::resolve_agent_data_dir(std::nullopt, base::AgentScope::User, env);
}

std::expected<std::string, std::string> run_agent_program(const std::filesystem::path& program,
                                                          const std::filesystem::path& data_dir,
                                                          const std::vector<std::string>& words) {
  // --data-dir comes before the command words, so every command receives it as a leading option.
  base::ProcessSpec spec{program.string(), {"--data-dir", data_dir.string()}};
  spec.arguments.insert(spec.arguments.end(), words.begin(), words.end());
  // No time limit: the service commands wait for the service manager.
  auto run = base::run_process(spec, std::nullopt, base::RunControl{});
  // This case is a failure to start the process at all, as distinct from the program exiting with
  // an error.
  if (!run) return std::unexpected(std::string(kCouldNotRunAgentPrefix) + run.error().message);
  if (run->exit_code == 0) return trimmed_text(run->out);

  std::string message = trimmed_text(run->err);
  std::string_view rest = message;
  constexpr std::string_view kErrorPrefix = "error: ";
  while (rest.starts_with(kErrorPrefix)) rest.remove_prefix(kErrorPrefix.size());
  if (!rest.empty()) return std::unexpected(std::string(rest));
  // When stderr is empty or held only prefixes, the exit code is reported instead.
  return std::unexpected(fmt::format("{}exit code: {}", kAgentExitedPrefix, run->exit_code));
}

std::expected<Setup, std::string> read_agent_setup(std::string_view output) {
  auto fail = [](std::string description) -> std::expected<Setup, std::string> {
    return std::unexpected(std::string(kUnexpectedAgentOutputPrefix) + description);
  };
  // Repeated keys make the read fail rather than choosing one of the values.
  auto value = base::read_json_as<nlohmann::json>(output, {.repeated_keys = base::RepeatedKeys::refuse});
  if (!value) return fail(value.error().message());
  if (!value->is_object()) {
    // The position reported is the end of the whole output, because these checks run after parsing
    // has finished.
    return fail(fmt::format("invalid type: {}, expected a setup object {}", value->type_name(), end_position(output)));
  }
  Setup setup;
  // Each key maps to the Setup field it fills. The loop stops at the first key that is missing or
  // not a string, and extra keys are ignored.
  const std::pair<std::string_view, std::string*> members[] = {
      {"agentId", &setup.agent_id},
      {"endpoint", &setup.endpoint},
      {"fingerprint", &setup.fingerprint},
      {"pairCode", &setup.pair_code},
  };
  for (const auto& [key, into] : members) {
    const auto found = value->find(std::string(key));
    if (found == value->end()) return fail(fmt::format("missing field `{}` {}", key, end_position(output)));
    if (!found->is_string()) {
      return fail(fmt::format("invalid type for `{}`: {}, expected a string {}", key, found->type_name(),
                              end_position(output)));
    }
    *into = found->get<std::string>();
  }
  return setup;
}

std::expected<Setup, std::string> parse_agent_setup(const std::filesystem::path& program,
                                                    const std::filesystem::path& data_dir) {
  auto output = run_agent_program(program, data_dir, {"local-setup"});
  if (!output) return std::unexpected(std::move(output.error()));
  return read_agent_setup(*output);
}

std::expected<std::string, std::string> run_local_add_folder(const std::filesystem::path& program,
                                                             const std::string& folder) {
  // This call uses the default local data folder rather than taking one as an argument. The folder
  // follows "--", the usual end-of-options marker.
  return run_agent_program(program, local_agent_data_dir(), {"local-add-folder", "--", folder});
}

std::expected<void, std::string> install_agent_service_elevated(const std::filesystem::path& program,
                                                                const std::filesystem::path& data_dir) {
  return run_for_status(program, data_dir, {"service", "install", "--user", "--restart"});
}

std::expected<void, std::string> uninstall_agent_service_elevated(const std::filesystem::path& program,
                                                                  const std::filesystem::path& data_dir) {
  return run_for_status(program, data_dir, {"service", "uninstall", "--user"});
}

}  // namespace morvane::desktop
