// The event log: line format, redaction, rotation, reading back, and that
// no fault or concurrent writer costs more than the one event concerned.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "morvane/agent/events/event_log.h"
#include "morvane/base/files/file_util.h"

namespace morvane::agent {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// Gives each test a fresh temp directory. data_dir and logs are only paths until something writes
// there.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("morvane-log-test");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
  }
  std::filesystem::path data_dir() const { return tmp_->path() / "data"; }
  std::filesystem::path logs() const { return data_dir() / "logs"; }
  std::string read(const std::string& name) const { return base::read_file(logs() / name).value_or("<none>"); }
  void write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(logs());
    std::ofstream(logs() / name, std::ios::binary) << text;
  }

  // A fixed manual time of 1,700,000,000,123 ms, so every line's timestamp_ms is known in advance.
  base::ManualWallClock clock_{system_clock::time_point(milliseconds(1'700'000'000'123))};
  // Held in an optional so it can be filled in SetUp, where a failed creation stops the test
  // through ASSERT.
  std::optional<base::TempDir> tmp_;
};

TEST_F(EventLogTest, OneSortedCompactLinePerEvent) {
  auto log = open_event_log(data_dir(), clock_);
  // The directories and file appear only on the first write.
  EXPECT_FALSE(std::filesystem::exists(data_dir())) << "opening touches nothing";
  json fields = json::object();
  fields["zeta"] = 1;
  fields["alpha"] = {{"y", 2}, {"x", "é"}};
  fields["list"] = json::array({json{{"b", 1}, {"a", 2}}});
  log_event(*log, "info", "scan_started", fields);
  log_event(*log, "warn", "bare", "just text");
  const std::string pid = std::to_string(::getpid());
  // Keys are sorted at every depth, including objects inside arrays, and no spaces are added.
  // Non-ASCII text is kept as is, a plain string for fields is written as a string, and each event
  // ends with a newline.
  EXPECT_EQ(read("agent.jsonl"),
            R"({"event":"scan_started","fields":{"alpha":{"x":"é","y":2},"list":[{"a":2,"b":1}],"zeta":1},)"
            R"("level":"info","pid":)" + pid + R"(,"timestamp_ms":1700000000123})" "\n"
            R"({"event":"bare","fields":"just text","level":"warn","pid":)" + pid +
                R"(,"timestamp_ms":1700000000123})" "\n");
  struct stat st {};
  ASSERT_EQ(::stat((logs() / "agent.jsonl").c_str(), &st), 0);
  // The file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A time 5 ms before the epoch is clamped to 0 rather than written as a negative number.
  clock_.set(system_clock::time_point(-milliseconds(5)));
  log_event(*log, "info", "early", json::object());
  EXPECT_NE(read("agent.jsonl").find(R"("timestamp_ms":0})"), std::string::npos) << "before 1970 reads 0";
}

TEST_F(EventLogTest, SecretLookingFieldsAreRedactedWherever) {
  const json in = json::parse(R"({
    "Pair_Code": "123-456",
    "items": [{"token": 5, "other": "kept"}, "plain text"],
    "note": {"metadata": {"deep": 1}, "text": "the password is hunter2"},
    "folder_path": "/home/me",
    "client_certificate_pem": "-----",
    "csrf": "x",
    "access_token": "t",
    "console_id": "c1",
    "cause": "disk full",
    "folder_id": "f1",
    "\uff30\uff21\uff34\uff28": "fullwidth letters are not folded"
  })");
  // Keys such as Pair_Code, token, metadata, folder_path, client_certificate_pem, csrf and
  // access_token are replaced at any depth, inside arrays too, whatever their letter case. A
  // matched object value is replaced whole, while console_id, cause and folder_id are kept.
  const json out = redact_fields(in);
  EXPECT_EQ(out["Pair_Code"], "[redacted]");
  EXPECT_EQ(out["items"][0]["token"], "[redacted]");
  EXPECT_EQ(out["items"][0]["other"], "kept");
  EXPECT_EQ(out["items"][1], "plain text");
  EXPECT_EQ(out["note"]["metadata"], "[redacted]");
  EXPECT_EQ(out["note"]["text"], "the password is hunter2") << "values are never inspected";
  for (const char* key : {"folder_path", "client_certificate_pem", "csrf", "access_token"}) {
    EXPECT_EQ(out[key], "[redacted]") << key;
  }
  for (const char* key : {"console_id", "cause", "folder_id"}) EXPECT_EQ(out[key], in[key]) << key;
  // A key spelled in fullwidth letters is not folded to ASCII, so it is not matched.
  EXPECT_EQ(out["\uff30\uff21\uff34\uff28"], "fullwidth letters are not folded");
  // A value that is not an object passes through unchanged.
  EXPECT_EQ(redact_fields(json(7)), json(7));

  auto log = open_event_log(data_dir(), clock_);
  log_event(*log, "error", "scan_item_failed", {{"path", "/home/me/a.jpg"}, {"cause", "unreadable"}});
  // Redaction also applies when writing, and the redacted fields are still written with sorted
  // keys.
  EXPECT_NE(read("agent.jsonl").find(R"({"cause":"unreadable","path":"[redacted]"})"), std::string::npos);
}

TEST_F(EventLogTest, RotatesOnlyWhenALineWouldPassTheLimit) {
  auto scratch = open_event_log(tmp_->path() / "scratch", clock_);
  log_event(*scratch, "info", "probe", {{"n", 1}});
  // One probe line is measured in a scratch log, so the thresholds below do not depend on the
  // pid's digit count.
  const auto line_size = base::read_file(tmp_->path() / "scratch" / "logs" / "agent.jsonl").value().size();
  const std::uint64_t limit = EventLogLimits{}.max_bytes;
  // The default limit is 5 MiB, 5 × 1024 × 1024.
  ASSERT_EQ(limit, 5'242'880u);

  auto log = open_event_log(data_dir(), clock_);
  // (limit − line_size) + line_size equals the limit exactly, so the file is not rotated. Rotation
  // happens only when the file would pass max_bytes.
  write("agent.jsonl", std::string(limit - line_size, 'x'));  // the line reaches the limit exactly
  log_event(*log, "info", "probe", {{"n", 1}});
  EXPECT_EQ(std::filesystem::file_size(logs() / "agent.jsonl"), limit);
  EXPECT_FALSE(std::filesystem::exists(logs() / "agent.1.jsonl"));

  write("agent.jsonl", std::string(limit - line_size + 1, 'x'));  // one byte past it
  log_event(*log, "info", "probe", {{"n", 1}});
  // One byte more gives limit + 1, so the old file moves whole to agent.1.jsonl and the line
  // starts a fresh agent.jsonl.
  EXPECT_EQ(std::filesystem::file_size(logs() / "agent.1.jsonl"), limit - line_size + 1);
  EXPECT_EQ(std::filesystem::file_size(logs() / "agent.jsonl"), line_size);
}

TEST_F(EventLogTest, AnEmptyFileTakesAnyLineWhole) {
  // A 500-byte line against a 100-byte limit. Because the file is empty, the line is written whole
  // and no rotation takes place.
  auto log = open_event_log(data_dir(), clock_, {.max_bytes = 100, .max_rotated = 5});
  write("agent.jsonl", "");
  const std::string long_text(500, 'y');
  log_event(*log, "info", "long", {{"text", long_text}});
  EXPECT_FALSE(std::filesystem::exists(logs() / "agent.1.jsonl"));
  EXPECT_NE(read("agent.jsonl").find(long_text), std::string::npos);
}

TEST_F(EventLogTest, KeepsFiveRotatedFilesAndMovesGapsUp) {
  auto log = open_event_log(data_dir(), clock_, {.max_bytes = 10, .max_rotated = 5});
  // With a 10-byte limit every line passes it, so each write after the first rotates. e7 ends up
  // current, e6 down to e2 sit in agent.1 through agent.5, and e1 is dropped with the oldest file.
  for (int n = 1; n <= 7; ++n) log_event(*log, "info", "e" + std::to_string(n), json::object());
  std::vector<std::string> names;
  // The current file is listed first, then the rotated files by number.
  for (const auto& p : log_files(*log)) names.push_back(p.filename());
  EXPECT_EQ(names, (std::vector<std::string>{"agent.jsonl", "agent.1.jsonl", "agent.2.jsonl", "agent.3.jsonl",
                                             "agent.4.jsonl", "agent.5.jsonl"}));
  EXPECT_NE(read("agent.jsonl").find("\"e7\""), std::string::npos);
  EXPECT_NE(read("agent.5.jsonl").find("\"e2\""), std::string::npos);
  EXPECT_EQ(read_event_log_lines(data_dir()).size(), 6u) << "the first event went with the oldest file";

  std::filesystem::remove(logs() / "agent.3.jsonl");
  // Each numbered file moves up one place and agent.5 is replaced. The gap at 3 therefore moves to
  // 4 rather than being filled.
  log_event(*log, "info", "e8", json::object());
  names.clear();
  for (const auto& p : log_files(*log)) names.push_back(p.filename());
  EXPECT_EQ(names, (std::vector<std::string>{"agent.jsonl", "agent.1.jsonl", "agent.2.jsonl", "agent.3.jsonl",
                                             "agent.5.jsonl"}));
}

// A clock that fails once, standing for any fault inside one write.
class FailingOnceClock final : public base::WallClock {
 public:
  system_clock::time_point now() const override {
    // Only the first call throws. exchange makes that hold even with concurrent callers.
    if (!failed_.exchange(true)) throw std::runtime_error("clock fault");
    return system_clock::time_point(milliseconds(1'700'000'000'000));
  }

 private:
  // Declared mutable because now() is const.
  mutable std::atomic<bool> failed_{false};
};

TEST_F(EventLogTest, AFaultInOneEventNeverSilencesTheNext) {
  FailingOnceClock clock;
  auto log = open_event_log(data_dir(), clock);
  // The clock fault loses this event only, and the handle stays usable.
  log_event(*log, "info", "lost", json::object());
  // An invalid UTF-8 byte is written as U+FFFD instead of failing the line.
  log_event(*log, "info", "kept", {{"cause", std::string("bad \xff byte")}});
  log_event(*log, "info", "also_kept", json::object());
  // Lines come back newest first, so also_kept is first.
  const auto lines = read_event_log_lines(data_dir());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0])["event"], "also_kept");
  EXPECT_EQ(json::parse(lines[1])["fields"]["cause"], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(log_files(*log).size(), 1u);
}

TEST_F(EventLogTest, ReadingBackSkipsWhatItCannotRead) {
  // Blank lines and surrounding whitespace, including CR, are ignored. An unfinished last line, a
  // line with invalid UTF-8 and a line that is not JSON are all skipped. Lines come back newest
  // first within each file, starting with the current file.
  write("agent.jsonl", "{\"event\":\"c1\"}\n\n   {\"event\":\"c2\"}  \r\n{\"event\":\"partial\"");
  write("agent.1.jsonl", "{\"event\":\"bad \xff\"}\n");
  write("agent.2.jsonl", "{\"event\":\"old1\"}\nnot an object\n{\"event\":\"old2\"}\n");
  EXPECT_EQ(read_event_log_lines(data_dir()),
            (std::vector<std::string>{"{\"event\":\"c2\"}", "{\"event\":\"c1\"}", "{\"event\":\"old2\"}",
                                      "{\"event\":\"old1\"}"}));
}

TEST_F(EventLogTest, PagesTurnLinesIntoEntries) {
  const std::vector<std::string> lines = {
      R"({"event":"a","fields":{"k":1},"level":"info","pid":1,"timestamp_ms":5})",
      R"({"event":"b", broken})",
      R"({"level":"warn"})",
      R"({"event":"d"})",
  };
  // Offset 0 and count 3 cover the first three lines. The broken line uses a slot but yields no
  // entry. Entries keep event, fields, level and timestamp (as timestampMs), with null for missing
  // keys, and drop pid.
  auto page = event_log_page(lines, 0, 3);
  ASSERT_EQ(page.size(), 2u) << "an unparsable line gives no entry but counts";
  EXPECT_EQ(page[0].dump(), R"({"event":"a","fields":{"k":1},"level":"info","timestampMs":5})");
  EXPECT_EQ(page[1].dump(), R"({"event":null,"fields":null,"level":"warn","timestampMs":null})");
  // Offset 3 leaves only the last line. Offsets at or past the end give an empty page.
  EXPECT_EQ(event_log_page(lines, 3, 10).size(), 1u);
  EXPECT_TRUE(event_log_page(lines, 4, 10).empty());
  EXPECT_TRUE(event_log_page(lines, 9, 10).empty());
}

TEST_F(EventLogTest, WritersInThreadsAndProcessesNeverLoseOrSplitALine) {
  // A small limit forces many rotations, and 200 rotated slots are enough that no line is dropped
  // for lack of room.
  const EventLogLimits limits{.max_bytes = 2000, .max_rotated = 200};
  constexpr int kPerWriter = 100;
  // One forked process and three threads each write 100 events to the same directory, covering
  // writers both within one process and across processes.
  const pid_t child = ::fork();
  if (child == 0) {
    auto log = open_event_log(data_dir(), base::system_wall_clock(), limits);
    for (int i = 0; i < kPerWriter; ++i) log_event(*log, "info", "child", {{"i", i}});
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // Each thread opens its own handle, so the writes must stay whole across separate handles,
      // not only within one.
      auto log = open_event_log(data_dir(), base::system_wall_clock(), limits);  // a handle each
      for (int i = 0; i < kPerWriter; ++i) log_event(*log, "info", "thread", {{"t", t}, {"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::size_t lines = 0;
  for (const auto& entry : std::filesystem::directory_iterator(logs())) {
    if (entry.path().extension() != ".jsonl") continue;
    const std::string text = base::read_file(entry.path()).value();
    // Every file stays within the limit, and every line ends with a newline and parses as JSON, so
    // no write was split or interleaved.
    EXPECT_LE(text.size(), limits.max_bytes) << entry.path();
    std::size_t start = 0;
    while (start < text.size()) {
      const auto nl = text.find('\n', start);
      ASSERT_NE(nl, std::string::npos) << "every line ends whole";
      EXPECT_FALSE(json::parse(text.substr(start, nl - start), nullptr, false).is_discarded());
      ++lines;
      start = nl + 1;
    }
  }
  // 4 writers × 100 events = 400 lines, so no event was lost during rotation.
  EXPECT_EQ(lines, 4u * kPerWriter);
}

}  // namespace
}  // namespace morvane::agent
