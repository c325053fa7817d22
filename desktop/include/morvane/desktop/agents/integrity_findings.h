// What the paired agents' archive verifications found, as the page lists
// it: per folder the state and finish time of the latest run that covered it
// and its counts by kind, and one page of the findings themselves, newest
// first, each joined with its agent's name, its folder's label, the library
// source the folder is attached to and, for attached folders, the file's
// catalogue record.
//
// The findings reach the desktop only through the agent on this computer
// ("integrity" for each paired agent); nothing is stored, every call reads
// afresh. The agent's answer is read leniently: a value of the wrong kind
// takes its default and never fails the call, and an agent whose answer
// cannot be had is left out without a word, so a link that is down gives an
// empty page, not an error. Only the file lookups of the page fail the call,
// and then nothing is answered.
//
// The reading rules are pure functions (read_integrity_run,
// read_finding_record, run_covers_folder, ...); the collection blocks on
// controller.sqlite and the local link: run it where blocking is allowed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::desktop {

struct AppState;

// The states a finding is counted under by name; every other state counts
// as unreadable.
inline constexpr std::string_view kFindingMissing = "missing";
inline constexpr std::string_view kFindingModified = "modified";
inline constexpr std::string_view kFindingCorrupted = "corrupted";

inline constexpr std::uint32_t kIntegrityDefaultLimit = 100;
inline constexpr std::uint32_t kIntegrityMaxLimit = 500;

// The command's arguments; absent means "every" (offset 0, limit 100).
struct IntegrityQuery {
  std::optional<std::string> agent_id;
  std::optional<std::string> folder_id;
  std::optional<std::string> issue;
  std::optional<std::uint32_t> offset;
  std::optional<std::uint32_t> limit;
};

// One verification pass as the agent reports it.
struct IntegrityRun {
  std::string run_id;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> finished_at;
  std::string state;
  std::string folder_ids = "[]";  // a JSON array of folder ids, as text
};

// One file a verification found wanting.
struct FindingRecord {
  std::string run_id;
  std::string folder_id;
  std::string file_uuid;
  std::string rel_path;
  std::string state;
  std::string message;
  std::optional<std::vector<std::uint8_t>> expected;  // digest bytes
  std::optional<std::vector<std::uint8_t>> observed;
  std::int64_t found_at = 0;
};

struct IntegrityItem {
  std::string agent_id;
  std::string agent_name;
  std::string folder_id;
  std::string folder_label;
  std::optional<std::int64_t> source_id;
  std::optional<nlohmann::ordered_json> file;  // the page's FileRecord
  std::string file_uuid;
  std::string rel_path;
  std::string state;
  std::string message;
  std::optional<std::string> expected_digest;  // lower-case hex
  std::optional<std::string> observed_digest;
  std::int64_t found_at = 0;
};

struct FindingCounts {
  std::uint64_t missing = 0;
  std::uint64_t modified = 0;
  std::uint64_t corrupted = 0;
  std::uint64_t unreadable = 0;  // every other state
};

struct FolderIntegrity {
  std::string agent_id;
  std::string folder_id;
  std::optional<std::int64_t> source_id;
  std::optional<std::string> state;  // of the covering run
  std::optional<std::int64_t> verified_at;
  FindingCounts counts;
};

struct IntegrityPage {
  std::vector<IntegrityItem> items;
  std::uint64_t total = 0;  // after the issue filter, before the page cut
  FindingCounts counts;     // before the issue filter
  std::vector<FolderIntegrity> folders;
};

// Reads one element of `runs` / `findings`: a missing key or a value of
// another type takes the default; a non-object reads as all defaults.
// Integers only from JSON integers within the signed 64-bit range; digests
// from hex text of either case (odd length or a non-hex character: none).
IntegrityRun read_integrity_run(const nlohmann::json& value);
FindingRecord read_finding_record(const nlohmann::json& value);

// Whether the run's folder list, read as a JSON array of texts, is empty or
// names the folder. Text that is not such an array covers no folder.
bool run_covers_folder(const IntegrityRun& run, std::string_view folder_id);

// Lower-case hex of a digest; none when absent or empty.
std::optional<std::string> digest_text(const std::optional<std::vector<std::uint8_t>>& digest);

// One folder of one agent, as the collection sees it.
struct IntegrityFolder {
  std::string folder_id;
  std::string label;
  std::optional<std::int64_t> source_id;  // attachment to the current library
};

struct IntegrityAgent {
  std::string agent_id;
  std::string name;
};

// What one agent's "integrity" answer gives for its kept folders, in their
// order: each folder's summary, and its selected findings as items (file
// not looked up). The answer's `runs` / `findings` count only when the
// answer is an object and they are arrays.
struct AgentIntegrity {
  std::vector<FolderIntegrity> folders;
  std::vector<IntegrityItem> items;
};
AgentIntegrity assemble_agent_integrity(const IntegrityAgent& agent, std::span<const IntegrityFolder> folders,
                                        const nlohmann::json& answer);

// Counts every gathered finding, keeps those of `query.issue`, sorts them
// newest first (equal times by relPath in byte order, stable) and cuts the
// page (offset; limit 0 as 1, above 500 as 500, absent 100).
IntegrityPage page_of_findings(std::vector<IntegrityItem> gathered, std::vector<FolderIntegrity> folders,
                               const IntegrityQuery& query);

// The local link as the collection uses it: the "integrity" call for one
// agent, and the file lookup of one item (null JSON when the agent knows no
// such file, else the page's FileRecord), each with its failure text.
struct IntegrityLink {
  std::function<std::expected<nlohmann::json, std::string>(std::string_view agent_id)> integrity;
  std::function<std::expected<std::optional<nlohmann::ordered_json>, std::string>(std::int64_t source_id,
                                                                                  std::string_view file_uuid)>
      file_by_uuid;
};

// The whole collection over controller.sqlite in `data_folder`, for the
// library whose folder text is `library_dir`.
std::expected<IntegrityPage, std::string> collect_integrity_findings(const std::filesystem::path& data_folder,
                                                                     std::string_view library_dir,
                                                                     const IntegrityQuery& query,
                                                                     const IntegrityLink& link);

// The program's link: "integrity" with the agent's id as owner and an
// empty folder id, and "file_by_uuid" after a folder reconciliation, its
// record decoded strictly ("the agent's answer to file_by_uuid: ...").
IntegrityLink app_integrity_link(AppState& state);

// The collection for the current library of the program's state.
std::expected<IntegrityPage, std::string> collect_integrity_findings(AppState& state, const IntegrityQuery& query);

// The page's JSON: items, total, missing, modified, corrupted, unreadable,
// folders; every key written, absent values as null.
nlohmann::ordered_json integrity_page_json(const IntegrityPage& page);

}  // namespace morvane::desktop
