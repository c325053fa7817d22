// One connection check of one paired agent: refresh what the desktop knows
// of it (the sync step), follow a successful refresh up with the agent on
// this computer, and keep the agent's poll bookkeeping in controller.sqlite:
// its status word, its count of consecutive failed checks, when it was last
// checked and is next due, the message the page shows, and one `connect`
// event per check.
//
// An agent that is away, refuses this console or speaks another protocol is
// no failure of the check: the outcome goes into its row and its events.
// The check fails only when its own bookkeeping cannot be written, and then
// nothing of it is stored (one transaction).
//
// Checks of one agent never overlap: a second check of the same agent in
// this process waits for the first, so two certificate renewals never race
// over the key file and each check's failure count builds on the last.
//
// Everything here blocks (the sync's network calls, SQLite's busy timeout):
// run it where blocking is allowed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/base/time/clock.h"

namespace morvane::desktop {

// Status words of an agent.
inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusOffline = "offline";
inline constexpr std::string_view kStatusRevoked = "revoked";
inline constexpr std::string_view kStatusUpgradeRequired = "upgrade_required";

// What a refresh's error text holds when the agent speaks another protocol
// or no longer accepts this console.
inline constexpr std::string_view kIncompatibleProtocolMark = "incompatible with console protocol";
inline constexpr std::string_view kNotAuthorizedMark = "console is not authorized";

inline constexpr std::string_view kRevokedMessage = "This console is no longer authorized by the agent.";
inline constexpr std::string_view kIncompatibleMessage = "The agent and controller versions are incompatible.";
inline constexpr std::string_view kCertificateExpiredMessage =
    "This console's certificate for this agent has expired; pair with the agent again.";
inline constexpr std::string_view kMeshPairFailedPrefix = "the agent on this computer could not pair with it: ";
inline constexpr std::string_view kMapFoldersWarningPrefix = "warning: could not map the local agent's folders: ";

inline constexpr std::int64_t kSuccessfulCheckInterval = 300;  // seconds
inline constexpr std::uint32_t kFailuresBeforeOffline = 3;
inline constexpr std::int64_t kMaxRetryDelay = 300;  // seconds

// A successful refresh, with the note of a certificate renewal that failed
// along the way (the old certificate still works, but not for long): the
// check keeps the agent online and shows the note as its message.
struct SyncSuccess {
  std::optional<std::string> renewal_note;
};
using SyncOutcome = std::expected<SyncSuccess, std::string>;

// The refresh of one agent, given its id.
using SyncStep = std::function<SyncOutcome(std::string_view agent_id)>;
// A follow-up step given the agent id: success or an error text.
using CheckFollowUp = std::function<std::expected<void, std::string>(std::string_view agent_id)>;

struct AgentCheckSteps {
  SyncStep sync;  // required
  // Pairs the agent on this computer with a refreshed agent as a peer; run
  // only after a successful refresh. A failure becomes a `mesh_pair` event.
  CheckFollowUp mesh_pair;
  // Gives the current library's attachments of the agent on this
  // computer's folders their access root; run after every refresh. A failure
  // becomes a warning line on the standard error stream.
  CheckFollowUp map_local_folders;
};

// The status after a failed check that is not a refusal nor a protocol
// mismatch: "upgrade_required" and "revoked" (exactly, case-sensitive) stay;
// anything else is "online" below 3 consecutive failures, else "offline".
std::string next_agent_status(std::string_view stored_status, std::uint32_t failures);

// Seconds until the next check after the `failures`-th consecutive failure:
// 2^(failures-1), at most 300; from the fourth failure on moved by up to
// max(delay/5, 1) either way, chosen by SipHash-1-3 (zero key) of the agent
// id, a 0xFF byte, `failures` (4 bytes) and `now` (8 bytes), little-endian,
// and held to 1..300. A pure function of its arguments.
std::int64_t poll_retry_delay(std::string_view agent_id, std::uint32_t failures, std::int64_t now);

// What a failed check stores in the agent's row.
struct FailedCheck {
  std::uint32_t failures = 0;
  std::string status;
  std::optional<std::string> message;  // last_error
  std::int64_t next_poll_at = 0;
};

// The bookkeeping of a failed check from the row's stored failure count
// (negative counts as 0), status and certificate expiry, the refresh's error
// text and the check's start time. A refusal or protocol mismatch in the
// text sets the status; otherwise next_agent_status decides. A certificate
// expired by `now` is what the user must act on, so its message replaces
// any other.
FailedCheck failed_check(std::int64_t stored_failures, std::string_view stored_status,
                         std::int64_t certificate_expires_at, std::string_view sync_error, std::string_view agent_id,
                         std::int64_t now);

struct CheckClocks {
  const base::WallClock& wall = base::system_wall_clock();
  const base::Clock& steady = base::steady_clock();
};

// One check of `agent_id` with controller.sqlite in `data_folder`. Answers
// the text of the first bookkeeping failure as the database words it
// ("Query returned no rows" when the agent's row went away during a failed
// check).
std::expected<void, std::string> check_agent(const std::filesystem::path& data_folder, std::string_view agent_id,
                                             const AgentCheckSteps& steps, const CheckClocks& clocks = {});

}  // namespace morvane::desktop
