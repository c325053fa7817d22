// The agent program that belongs to this installation of the desktop: where
// it is, and every run of it that the desktop makes.
//
// Each run starts a fresh `morvane-agent` child with "--data-dir" and the
// per-user agent data folder in front of its subcommand words, gives it no
// standard input, reads both of its streams whole and waits for its end
// with no time limit. A run answers the child's trimmed standard output
// when it exits with 0, else one text for the user made from its standard
// error. Nothing is cached between runs and no run is retried.
//
// The per-user service needs no elevation on Linux: installing and removing
// it are ordinary runs of the agent's own `service` commands, so their
// failures read in the agent's words.
//
// Every run blocks until the child ends: call these where blocking is
// allowed (the blocking pool, a task command's body).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/base/process/env.h"

namespace morvane::desktop {

inline constexpr std::string_view kAgentNotIncludedText = "this installation of Morvane does not include the agent";
inline constexpr std::string_view kCouldNotRunAgentPrefix = "could not run the agent: ";
inline constexpr std::string_view kAgentExitedPrefix = "the agent exited with ";
inline constexpr std::string_view kUnexpectedAgentOutputPrefix = "unexpected agent output: ";
// Names a program that replaces the installation's own agent.
inline constexpr std::string_view kAgentBinVariable = "MORVANE_AGENT_BIN";
inline constexpr std::string_view kAgentProgramName = "morvane-agent";

// The agent's answer to `local-setup`.
struct Setup {
  std::string agent_id;
  std::string endpoint;     // an IP socket address, "127.0.0.1:7443" or "[::1]:7443"
  std::string fingerprint;  // of the agent's server certificate, to pin at pairing
  std::string pair_code;    // fresh, one-time
};

// The first candidate that is a regular file (links followed; a folder or a
// path that cannot be examined is skipped): MORVANE_AGENT_BIN when set, even
// empty; `morvane-agent` beside `own_program`; ../libexec/morvane/morvane-agent
// from `own_program`'s folder. None: "this installation of Morvane does not
// include the agent".
std::expected<std::filesystem::path, std::string> agent_program_path(const base::EnvLookup& env,
                                                                     const std::filesystem::path& own_program);
// The same for this process: its environment and /proc/self/exe (whose
// candidates are dropped when the link cannot be read).
std::expected<std::filesystem::path, std::string> agent_program_path();

// The per-user agent data folder every run is given: the one the agent
// itself uses for the user, and where the local link looks for its socket.
std::filesystem::path local_agent_data_dir(const base::EnvLookup& env = base::process_env());

// Runs `program` with "--data-dir", `data_dir`, then `words`, each one
// argument. Exit 0: standard output decoded as UTF-8 (invalid sequences
// replaced) and trimmed. Another exit: standard error likewise, without
// every leading "error: ", or "the agent exited with exit code: N" when
// nothing is left (N in decimal; a child ended by a signal counts 128 + the
// signal). A child that cannot be started: "could not run the agent: " and
// the system's text.
std::expected<std::string, std::string> run_agent_program(const std::filesystem::path& program,
                                                          const std::filesystem::path& data_dir,
                                                          const std::vector<std::string>& words);

// Reads `local-setup`'s output: one JSON object with the four string
// members agentId, endpoint, fingerprint and pairCode in any order, others
// skipped; anything else ("unexpected agent output: " and the reader's
// description with its line and column) fails, a repeated member included.
std::expected<Setup, std::string> read_agent_setup(std::string_view output);

// `local-setup`, read as above.
std::expected<Setup, std::string> parse_agent_setup(const std::filesystem::path& program,
                                                    const std::filesystem::path& data_dir);

// `local-add-folder -- <folder>` in the per-user data folder: the runner's
// answer unchanged (the new folder's id is its first word). The "--" ends
// the agent's options, so a path that begins with "-" is still a path.
std::expected<std::string, std::string> run_local_add_folder(const std::filesystem::path& program,
                                                             const std::string& folder);

// `service install --user --restart`: registers and starts the per-user
// service, restarting an agent that already runs.
std::expected<void, std::string> install_agent_service_elevated(const std::filesystem::path& program,
                                                                const std::filesystem::path& data_dir);
// `service uninstall --user`: stops and unregisters the per-user service;
// the agent's catalogue and credentials stay.
std::expected<void, std::string> uninstall_agent_service_elevated(const std::filesystem::path& program,
                                                                  const std::filesystem::path& data_dir);

}  // namespace morvane::desktop
