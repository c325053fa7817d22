// Full lower-casing on top of the C library's simple case map: glibc's
// C.UTF-8 locale holds every one-to-one lower-case mapping of its Unicode
// version, and the only unconditional one-to-many mapping (U+0130) and the
// final-sigma rule are added here. Language-specific rules (Turkish,
// Lithuanian) are deliberately not applied: names compare the same on every
// machine whatever its locale.
#include "morvane/base/text/unicode_case.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <vector>

#include "morvane/base/text/utf8.h"

namespace morvane::base {
namespace {

locale_t utf8_ctype_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

std::vector<char32_t> decode(std::string_view valid) {
  std::vector<char32_t> out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    auto b = static_cast<std::uint8_t>(valid[i]);
    char32_t cp;
    std::size_t n;
    if (b < 0x80) {
      cp = b;
      n = 1;
    } else if (b < 0xE0) {
      cp = b & 0x1F;
      n = 2;
    } else if (b < 0xF0) {
      cp = b & 0x0F;
      n = 3;
    } else {
      cp = b & 0x07;
      n = 4;
    }
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(valid[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_cased(char32_t cp, locale_t loc) {
  if (!loc) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  auto w = static_cast<wint_t>(cp);
  return iswupper_l(w, loc) || iswlower_l(w, loc) || towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// Marks and format characters that the final-sigma rule looks through
// (apostrophes, combining accents, zero-width joiners).
bool is_case_ignorable(char32_t cp) {
  return cp == 0x27 || cp == 0x2E || cp == 0x3A || cp == 0x5E || cp == 0x60 || cp == 0xA8 || cp == 0xAD ||
         cp == 0xAF || cp == 0xB4 || cp == 0xB7 || cp == 0xB8 || cp == 0x2019 || (cp >= 0x0300 && cp <= 0x036F) ||
         (cp >= 0x200B && cp <= 0x200F);
}

bool final_sigma(const std::vector<char32_t>& cps, std::size_t i, locale_t loc) {
  bool cased_before = false;
  for (std::size_t k = i; k-- > 0;) {
    if (is_case_ignorable(cps[k])) continue;
    cased_before = is_cased(cps[k], loc);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t k = i + 1; k < cps.size(); ++k) {
    if (is_case_ignorable(cps[k])) continue;
    return !is_cased(cps[k], loc);
  }
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string valid = utf8_lossy(text);
  std::vector<char32_t> cps = decode(valid);
  locale_t loc = utf8_ctype_locale();
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    if (cp == 0x0130) {
      out.push_back('i');
      encode(0x0307, out);
    } else if (cp == 0x03A3) {
      encode(final_sigma(cps, i, loc) ? 0x03C2 : 0x03C3, out);
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else if (!loc) {
      encode(cp, out);
    } else {
      encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)), out);
    }
  }
  return out;
}

}  // namespace morvane::base
