/*
 * Maps each Disposal value to its word and back. parse_disposal tries the three values in turn and
 * compares exactly, so case matters and an unknown word gives nullopt.
 */
#include "morvane/base/disposal/disposal.h"

namespace morvane::base {

std::string_view disposal_word(Disposal disposal) {
  switch (disposal) {
    case Disposal::Delete: return "delete";
    case Disposal::Bin: return "bin";
    case Disposal::Stage: return "stage";
  }
  // Reached only for a value outside the three enumerators, which then reads as "delete".
  return "delete";
}

std::optional<Disposal> parse_disposal(std::string_view word) {
  for (Disposal d : {Disposal::Delete, Disposal::Bin, Disposal::Stage}) {
    if (word == disposal_word(d)) return d;
  }
  return std::nullopt;
}

}  // namespace morvane::base
