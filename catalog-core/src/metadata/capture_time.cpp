// Capture time from ExifTool's date tags.
//
// The tags are tried in a fixed order and the first one that holds a
// plausible date wins. Dates before 1900 and QuickTime's zero time
// (1904-01-01 00:00:00) are placeholders, never real captures. A date
// without a zone is read in the machine's time zone (TZ) for that date,
// daylight saving included, through mktime/localtime_r: both tm_isdst
// values are tried and a candidate counts only when it reads back as the
// same wall-clock time, which places the clock-back overlap (earlier
// instant) and the clock-forward gap (read as UTC).
#include "morvane/catalog/metadata/capture_time.h"

#include <ctime>

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/metadata/tag_values.h"

namespace morvane::catalog {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Callers must first confirm, with digits_at, that both characters exist and are digits.
int two_digits(std::string_view s, std::size_t pos) { return (s[pos] - '0') * 10 + (s[pos + 1] - '0'); }

bool digits_at(std::string_view s, std::size_t pos, std::size_t count) {
  // Also guards against reading past the end of s.
  if (pos + count > s.size()) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_digit(s[pos + i])) return false;
  }
  return true;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, or kDays is indexed out of range.
  return m == 2 && is_leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Counts years from March, so a leap day falls at the end of the counted year. era counts
  // 400-year cycles of 146097 days. Trace of 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306,
  // doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// nanos holds 0 to 999999999, the fraction of the second.
struct WallTime {
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
};

// Seconds since 1970 of the wall time read as UTC; second 60 runs into the
// next minute.
std::int64_t utc_seconds(const WallTime& w) {
  // For example, 23:59:60 gives the same count as 00:00:00 of the next day.
  return days_from_civil(w.year, w.month, w.day) * 86400 + w.hour * 3600 + w.minute * 60 + w.second;
}

// The instant of a local wall time, or none when it never occurs.
std::optional<std::int64_t> local_seconds(const WallTime& w) {
  // mktime would normalise second 60 itself, so one second is taken off for the round trip and
  // added back afterwards.
  const int leap = w.second == 60 ? 1 : 0;
  std::optional<std::int64_t> best;
  // In the clock-back overlap, both tm_isdst values read back and the smaller instant wins. In the
  // clock-forward gap, neither does, and the result stays empty.
  for (int isdst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(w.year - 1900);
    tm.tm_mon = w.month - 1;
    tm.tm_mday = w.day;
    tm.tm_hour = w.hour;
    tm.tm_min = w.minute;
    tm.tm_sec = w.second - leap;
    tm.tm_isdst = isdst;
    const std::time_t t = std::mktime(&tm);
    std::tm back{};
    if (localtime_r(&t, &back) == nullptr) continue;
    if (back.tm_year + 1900 != w.year || back.tm_mon + 1 != w.month || back.tm_mday != w.day ||
        back.tm_hour != w.hour || back.tm_min != w.minute || back.tm_sec != w.second - leap) {
      continue;
    }
    const std::int64_t secs = static_cast<std::int64_t>(t) + leap;
    if (!best || secs < *best) best = secs;
  }
  return best;
}

std::optional<WallTime> parse_date_time(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction]
  if (s.size() < 19 || !digits_at(s, 0, 4) || s[4] != '-' || !digits_at(s, 5, 2) || s[7] != '-' ||
      !digits_at(s, 8, 2) || s[10] != 'T' || !digits_at(s, 11, 2) || s[13] != ':' || !digits_at(s, 14, 2) ||
      s[16] != ':' || !digits_at(s, 17, 2)) {
    return std::nullopt;
  }
  WallTime w;
  // Four digits only, so years run 0000 to 9999.
  w.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + two_digits(s, 2);
  w.month = two_digits(s, 5);
  w.day = two_digits(s, 8);
  w.hour = two_digits(s, 11);
  w.minute = two_digits(s, 14);
  w.second = two_digits(s, 17);
  if (w.month < 1 || w.month > 12 || w.day < 1 || w.day > days_in_month(w.year, w.month)) return std::nullopt;
  // Second 60 is accepted as a leap second; the functions above handle it.
  if (w.hour > 23 || w.minute > 59 || w.second > 60) return std::nullopt;
  std::string_view rest = s.substr(19);
  if (!rest.empty()) {
    if (rest[0] != '.') return std::nullopt;
    rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::int64_t nanos = 0;
    // Digits beyond the ninth are checked but dropped, so the fraction is truncated to
    // nanoseconds. For example, ".5" becomes 500000000.
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (!is_digit(rest[i])) return std::nullopt;
      if (i < 9) nanos = nanos * 10 + (rest[i] - '0');
    }
    for (std::size_t i = rest.size(); i < 9; ++i) nanos *= 10;
    w.nanos = nanos;
  }
  return w;
}

struct CaptureTag {
  std::string_view date_tag;
  std::string_view offset_tag;  // empty: none
  bool video_utc;               // a video without any zone is UTC
};

// Order matters: read_capture_time takes the first row that yields a time.
constexpr std::array<CaptureTag, 6> kCaptureTags = {{
    {"SubSecDateTimeOriginal", "OffsetTimeOriginal", false},
    {"DateTimeOriginal", "OffsetTimeOriginal", false},
    {"CreationDate", "", false},
    {"CreateDate", "OffsetTimeDigitized", true},
    {"MediaCreateDate", "", true},
    {"TrackCreateDate", "", true},
}};

std::optional<std::int64_t> read_one(const nlohmann::json& tags, const CaptureTag& row, bool is_video) {
  const auto text = value_text(tags, row.date_tag);
  if (!text) return std::nullopt;
  const std::string_view v = *text;
  // Accepts EXIF's "2021:03:04" as well as "2021-03-04". A date alone, with no time, means
  // midnight.
  if (v.size() < 10 || !digits_at(v, 0, 4) || (v[4] != ':' && v[4] != '-') || !digits_at(v, 5, 2) ||
      (v[7] != ':' && v[7] != '-') || !digits_at(v, 8, 2)) {
    return std::nullopt;
  }
  const int year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + two_digits(v, 2);
  const int month = two_digits(v, 5);
  const int day = two_digits(v, 8);
  // The day is checked only loosely here; a day such as Feb 30 is rejected later, when
  // parse_date_time runs on the composed string.
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;

  int hour = 0, minute = 0, second = 0;
  std::string_view rest;
  if (v.size() > 10) {
    // Anything after the date must start with a complete time.
    if (v.size() < 19) return std::nullopt;
    if ((v[10] != 'T' && v[10] != ' ') || !digits_at(v, 11, 2) || !digits_at(v, 14, 2) || !digits_at(v, 17, 2)) {
      return std::nullopt;
    }
    hour = two_digits(v, 11);
    minute = two_digits(v, 14);
    second = two_digits(v, 17);
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    rest = v.substr(19);
  }
  if (year == 1904 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0) return std::nullopt;

  std::string_view fraction;
  // A '.' with no digits after it is removed and adds no fraction.
  if (!rest.empty() && rest[0] == '.') {
    std::size_t n = 1;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    fraction = rest.substr(1, n - 1);
    rest.remove_prefix(n);
  }

  std::optional<std::string> zone;
  // Any other trailing text counts as a zone. If it does not parse, the row's offset tag is tried
  // next.
  if (!rest.empty()) zone = parse_zone_suffix(rest);
  if (!zone && !row.offset_tag.empty()) {
    if (const auto offset = value_text(tags, row.offset_tag)) zone = parse_zone_suffix(*offset);
  }
  if (!zone && row.video_utc && is_video) zone = "Z";

  // Rewrites the value in the strict form that parse_date_time accepts, turning ':' date
  // separators into '-'.
  std::string composed = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute, second);
  if (!fraction.empty()) {
    composed += '.';
    composed += fraction;
  }
  // An empty result makes read_capture_time move on to the next row.
  return capture_time_millis(composed, zone);
}

}  // namespace

std::optional<std::string> parse_zone_suffix(std::string_view text) {
  const std::string_view t = base::trim_unicode_whitespace(text);
  if (t.empty()) return std::nullopt;
  if (t == "Z" || t == "z") return std::string("Z");
  if (t[0] != '+' && t[0] != '-') return std::nullopt;
  std::string digits;
  // Only digits are kept, so "+05:30", "+0530" and "+05" all give a valid zone. Two digits mean
  // whole hours, and any other count is rejected.
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (is_digit(t[i])) digits += t[i];
  }
  std::string hh, mm;
  if (digits.size() == 2) {
    hh = digits;
    mm = "00";
  } else if (digits.size() == 4) {
    hh = digits.substr(0, 2);
    mm = digits.substr(2, 2);
  } else {
    return std::nullopt;
  }
  // stoi cannot throw here, because hh and mm are exactly two digits.
  if (std::stoi(hh) > 14 || std::stoi(mm) > 59) return std::nullopt;
  return fmt::format("{}{}:{}", t[0], hh, mm);
}

std::optional<std::int64_t> capture_time_millis(std::string_view date_time, const std::optional<std::string>& zone) {
  const auto w = parse_date_time(date_time);
  if (!w) return std::nullopt;
  std::int64_t secs = 0;
  if (zone && *zone == "Z") {
    secs = utc_seconds(*w);
  } else if (zone) {
    const auto& z = *zone;
    if (z.size() != 6 || (z[0] != '+' && z[0] != '-') || !digits_at(z, 1, 2) || z[3] != ':' || !digits_at(z, 4, 2)) {
      return std::nullopt;
    }
    // For example, "+02:00" gives 7200, so 12:00 local becomes 10:00 UTC. A '-' zone adds the
    // offset instead.
    const std::int64_t offset = (two_digits(z, 1) * 60 + two_digits(z, 4)) * 60 * (z[0] == '-' ? -1 : 1);
    secs = utc_seconds(*w) - offset;
  } else {
    // If the wall time falls in a clock-forward gap, it is read as UTC.
    secs = local_seconds(*w).value_or(utc_seconds(*w));
  }
  // The fraction is truncated to whole milliseconds.
  return secs * 1000 + w->nanos / 1'000'000;
}

// Returns the time together with the tag name that supplied it.
std::optional<CaptureTime> read_capture_time(const nlohmann::json& tags, bool is_video) {
  for (const auto& row : kCaptureTags) {
    if (const auto millis = read_one(tags, row, is_video)) return CaptureTime{*millis, std::string(row.date_tag)};
  }
  return std::nullopt;
}

}  // namespace morvane::catalog
