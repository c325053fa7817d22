// What becomes of a file that is removed: deleted outright, moved to the
// Bin, or moved to the stage folder for a later look. The words are those
// the page and the stores use.
#pragma once

#include <optional>
#include <string_view>

namespace morvane::base {

enum class Disposal { Delete, Bin, Stage };

// "delete", "bin" or "stage".
std::string_view disposal_word(Disposal disposal);
// Exactly one of the three words, letter case included; anything else is nullopt.
std::optional<Disposal> parse_disposal(std::string_view word);

}  // namespace morvane::base
