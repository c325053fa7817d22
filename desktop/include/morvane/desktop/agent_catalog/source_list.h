// The folders of the current library for the page, with the agent's
// figures: the library keeps each folder's identity and settings, the agent
// on this computer keeps the catalogue of its files and so the counts.
//
// `list_sources` reconciles, asks the agent for "list_sources", reads its
// answer strictly as Source records, reads the library's own folders and
// answers the library's records, in the library's order, with the agent's
// scan time and seven counts put in where the agent reported the folder.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/catalog/sources/source.h"

namespace morvane::desktop {

class AppState;

// The agent's answer: an array of Source records; the first faulty element
// fails the whole answer with its message.
std::expected<std::vector<catalog::Source>, std::string> decode_agent_sources(const nlohmann::json& answer);

// Puts each agent record's `last_scanned_at` (an absent one included) and
// its seven counts into the library record with the same id; a later agent
// record of one id wins. Everything else stays the library's; agent
// records of no library folder are dropped.
void merge_agent_figures(std::vector<catalog::Source>& library, const std::vector<catalog::Source>& agent);

// The `list_sources` command's answer: the merged records in the page's form.
std::expected<nlohmann::ordered_json, std::string> list_sources(AppState& state);

}  // namespace morvane::desktop
