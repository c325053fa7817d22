// Capture times from ExifTool's date tags: tag order, date rules, zones and
// local time. The local-time cases run under TZ=Europe/Berlin, which ctest
// sets for CaptureTimeLocal.* (see catalog-core/CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "morvane/catalog/metadata/capture_time.h"

namespace morvane::catalog {
namespace {

using nlohmann::json;

// timegm reads the fields as UTC, whatever TZ is, so expected values stay independent of the
// Berlin setting.
std::int64_t utc_ms(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

struct CaptureCase {
  const char* name;
  json tags;
  bool is_video;
  std::optional<std::int64_t> taken_at;
  const char* source;  // nullptr when no time is found
};

// Every case here carries its own zone, so the answers do not depend on TZ.
TEST(CaptureTime, FirstUsableTagWinsAndCarriesItsZone) {
  // Traces: 12:30:45 at +02:00 is 10:30:45 UTC; 12:30:45.123 at +09:00 is 03:30:45.123.
  // "2021:07:04 12:30" has no seconds, so CreateDate wins. 23:59:60 rolls into 2017-01-01
  // 00:00:00. .98765 is cut to 987 rather than rounded to 988. 10:00 at -05:00 is 15:00 UTC. A
  // video's MediaCreateDate without a zone counts as UTC.
  const std::vector<CaptureCase> cases = {
      {"offset tag gives the zone",
       {{"DateTimeOriginal", "2021:07:04 12:30:45"}, {"OffsetTimeOriginal", "+02:00"}},
       false, utc_ms(2021, 7, 4, 10, 30, 45), "DateTimeOriginal"},
      {"sub-seconds and the value's own zone beat the offset tag",
       {{"SubSecDateTimeOriginal", "2021:07:04 12:30:45.123+09:00"}, {"OffsetTimeOriginal", "+02:00"}},
       false, utc_ms(2021, 7, 4, 3, 30, 45, 123), "SubSecDateTimeOriginal"},
      {"Z suffix is UTC", {{"DateTimeOriginal", "2021-07-04T12:30:45Z"}}, false, utc_ms(2021, 7, 4, 12, 30, 45),
       "DateTimeOriginal"},
      {"date alone is midnight", {{"DateTimeOriginal", "2021:07:04"}, {"OffsetTimeOriginal", "+00:00"}}, false,
       utc_ms(2021, 7, 4, 0, 0, 0), "DateTimeOriginal"},
      {"16 bytes are skipped",
       {{"DateTimeOriginal", "2021:07:04 12:30"}, {"CreateDate", "2022:01:02 03:04:05Z"}},
       false, utc_ms(2022, 1, 2, 3, 4, 5), "CreateDate"},
      {"zero date is skipped",
       {{"DateTimeOriginal", "0000:00:00 00:00:00"}, {"CreateDate", "2022:01:02 03:04:05Z"}},
       false, utc_ms(2022, 1, 2, 3, 4, 5), "CreateDate"},
      {"QuickTime zero time is skipped whatever follows",
       {{"DateTimeOriginal", "1904:01:01 00:00:00Z"}, {"CreateDate", "2022:01:02 03:04:05Z"}},
       false, utc_ms(2022, 1, 2, 3, 4, 5), "CreateDate"},
      {"years before 1900 are skipped",
       {{"DateTimeOriginal", "1899:12:31 23:59:59Z"}, {"CreateDate", "2022:01:02 03:04:05Z"}},
       false, utc_ms(2022, 1, 2, 3, 4, 5), "CreateDate"},
      {"30 February is skipped",
       {{"DateTimeOriginal", "2021:02:30 10:00:00Z"}, {"CreateDate", "2022:01:02 03:04:05Z"}},
       false, utc_ms(2022, 1, 2, 3, 4, 5), "CreateDate"},
      {"leap second lands on the next minute", {{"DateTimeOriginal", "2016:12:31 23:59:60Z"}}, false,
       utc_ms(2017, 1, 1, 0, 0, 0), "DateTimeOriginal"},
      {"fraction digits beyond milliseconds are dropped",
       {{"DateTimeOriginal", "2021:07:04 12:30:45.98765Z"}}, false, utc_ms(2021, 7, 4, 12, 30, 45, 987),
       "DateTimeOriginal"},
      {"video MediaCreateDate without zone is UTC",
       {{"MediaCreateDate", "2020:01:01 10:00:00"}, {"MIMEType", "video/mp4"}}, true,
       utc_ms(2020, 1, 1, 10, 0, 0), "MediaCreateDate"},
      {"video CreateDate takes OffsetTimeDigitized first",
       {{"CreateDate", "2020:01:01 10:00:00"}, {"OffsetTimeDigitized", "-05:00"}}, true,
       utc_ms(2020, 1, 1, 15, 0, 0), "CreateDate"},
      {"mixed separators", {{"DateTimeOriginal", "2021-07:04 12:30:45+01:00"}}, false,
       utc_ms(2021, 7, 4, 11, 30, 45), "DateTimeOriginal"},
      {"hour 24 is rejected", {{"DateTimeOriginal", "2021:07:04 24:00:00Z"}}, false, std::nullopt, nullptr},
      {"non-ASCII inside the time fails", {{"DateTimeOriginal", "2021:07:04 12:30:\xc3\xa9Z"}}, false, std::nullopt,
       nullptr},
      {"date as a list uses its first element", {{"DateTimeOriginal", json::array({"2021:07:04 12:30:45Z", "x"})}},
       false, utc_ms(2021, 7, 4, 12, 30, 45), "DateTimeOriginal"},
      {"no date at all", {{"Make", "x"}}, false, std::nullopt, nullptr},
  };
  // For a case with no time, only absence is checked; its source is not compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_capture_time(c.tags, c.is_video);
    if (!c.taken_at) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->taken_at, *c.taken_at);
    EXPECT_EQ(got->taken_source, c.source);
  }
}

// Accepted suffixes normalise to "Z" or ±HH:MM: lower-case z, compact +0900, hour-only +09 and
// surrounding spaces. An hour above 14, a one-digit hour, minute 60, a zone name, empty text and a
// lone sign are all refused; +14:59 passes and +15:00 does not.
TEST(CaptureTime, ZoneSuffixes) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"Z", "Z"},           {"z", "Z"},           {"+02:00", "+02:00"}, {"+0900", "+09:00"},
      {"+09", "+09:00"},    {" -05:30 ", "-05:30"}, {"+14:59", "+14:59"}, {"+15:00", std::nullopt},
      {"+9:30", std::nullopt}, {"+09:60", std::nullopt}, {"UTC", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_zone_suffix(text), want) << text;
  }
}

// "-01:30" adds 1h30, so 12:30:45.5 becomes 14:00:45.5 UTC. 23:59:59.250 on the eve of 1970 is
// -1000 + 250 = -750 ms. 29 February passes only in the leap year 2020, and a space instead of T
// or a dot without digits fails.
TEST(CaptureTime, MillisFromComposedText) {
  EXPECT_EQ(capture_time_millis("2021-07-04T12:30:45", std::string("Z")), utc_ms(2021, 7, 4, 12, 30, 45));
  EXPECT_EQ(capture_time_millis("2021-07-04T12:30:45.5", std::string("-01:30")), utc_ms(2021, 7, 4, 14, 0, 45, 500));
  EXPECT_EQ(capture_time_millis("1969-12-31T23:59:59.250", std::string("Z")), -750);
  EXPECT_EQ(capture_time_millis("2020-02-29T00:00:00", std::string("Z")), utc_ms(2020, 2, 29, 0, 0, 0));
  EXPECT_FALSE(capture_time_millis("2021-02-29T00:00:00", std::string("Z")));
  EXPECT_FALSE(capture_time_millis("2021-07-04 12:30:45", std::string("Z")));
  EXPECT_FALSE(capture_time_millis("2021-07-04T12:30:45.", std::string("Z")));
}

// Local time without a zone, under TZ=Europe/Berlin (CET/CEST): a time that
// occurs twice gives the earlier instant; one that never occurs is UTC.
TEST(CaptureTimeLocal, BerlinGapAndOverlap) {
  // The test fails here rather than judging Berlin answers under another zone.
  const char* tz = std::getenv("TZ");
  ASSERT_TRUE(tz != nullptr && std::string(tz) == "Europe/Berlin")
      << "ctest runs this case with TZ=Europe/Berlin; run it the same way by hand";

  struct LocalCase {
    const char* name;
    json tags;
    bool is_video;
    std::int64_t taken_at;
  };
  // CEST is UTC+2 and CET is UTC+1. On 28 March 02:30 never occurs, so it is read as UTC. On 31
  // October 02:30 is 00:30 UTC in CEST and 01:30 UTC in CET, and the earlier one wins; 03:00 is
  // already CET, giving 02:00 UTC. A date alone is local midnight, 22:00 UTC the day before.
  // +15:00 is refused, so the time is read as local.
  const std::vector<LocalCase> cases = {
      {"summer time", {{"DateTimeOriginal", "2021:07:04 12:30:45"}}, false, utc_ms(2021, 7, 4, 10, 30, 45)},
      {"winter time", {{"DateTimeOriginal", "2021:01:15 12:00:00"}}, false, utc_ms(2021, 1, 15, 11, 0, 0)},
      {"gap: clocks jump from 02:00 to 03:00, read as UTC", {{"DateTimeOriginal", "2021:03:28 02:30:00"}}, false,
       utc_ms(2021, 3, 28, 2, 30, 0)},
      {"overlap: 02:30 occurs twice, earlier instant", {{"DateTimeOriginal", "2021:10:31 02:30:00"}}, false,
       utc_ms(2021, 10, 31, 0, 30, 0)},
      {"just after the overlap", {{"DateTimeOriginal", "2021:10:31 03:00:00"}}, false, utc_ms(2021, 10, 31, 2, 0, 0)},
      {"date alone is local midnight", {{"DateTimeOriginal", "2021:07:04"}}, false, utc_ms(2021, 7, 3, 22, 0, 0)},
      {"unreadable zone suffix falls back to local", {{"DateTimeOriginal", "2021:07:04 12:30:45+15:00"}}, false,
       utc_ms(2021, 7, 4, 10, 30, 45)},
      {"video CreationDate is local", {{"CreationDate", "2020:01:01 10:00:00"}}, true, utc_ms(2020, 1, 1, 9, 0, 0)},
      {"photo CreateDate without zone is local", {{"CreateDate", "2020:01:01 10:00:00"}}, false,
       utc_ms(2020, 1, 1, 9, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_capture_time(c.tags, c.is_video);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->taken_at, c.taken_at);
  }
}

}  // namespace
}  // namespace morvane::catalog
