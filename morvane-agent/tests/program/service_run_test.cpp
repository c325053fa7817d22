/*
 * Tests the service-run mode started the way systemd starts it: in a child process with the stop
 * signals blocked and NOTIFY_SOCKET pointing at a datagram socket the test binds. The first test
 * waits for READY=1, and in one case also for a serving status, then sends SIGTERM and expects
 * exit 0 plus an agent_stopped event in the event log. The second test makes the state impossible
 * to open and expects exit 1, no readiness message and exactly one service_run_failed event. It
 * also expects a second dispatch in the same process to be refused.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "morvane/agent/events/event_log.h"
#include "morvane/agent/program/serve.h"
#include "morvane/agent/program/service.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"
#include "support/forked_child.h"

namespace morvane::agent {
namespace {

namespace fs = std::filesystem;

// A datagram socket bound where NOTIFY_SOCKET will point: a path, or an
// abstract name written "@name".
base::UniqueFd bind_notify_socket(const std::string& name) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_GE(fd.get(), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies only the name's bytes. For an abstract name the leading '@' becomes a NUL byte, and the
  // length counts exactly the name with no terminator, because an abstract address is matched on
  // its full length; "@ab" gives offsetof(sun_path) + 3.
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name.front() == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length), 0) << std::strerror(errno);
  return fd;
}

// The next message that contains `wanted`; empty when none came before the
// bound on waiting (a start-up that hangs fails the test instead of blocking it).
std::string wait_for_message(int fd, std::string_view wanted) {
  // 1200 rounds of 100 ms polls bound the wait at about two minutes.
  for (int rounds = 0; rounds < 1200; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll simply uses up a round.
    if (::poll(&p, 1, 100) != 1) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    std::string message(buffer, static_cast<std::size_t>(n));
    // Messages without the wanted text are dropped, so a later wait sees only messages sent after
    // the one returned here.
    if (message.find(wanted) != std::string::npos) return message;
  }
  return {};
}

// Reports a signal death as 128 plus the signal number, as shells do, and returns -1 when waitpid
// fails.
int exit_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The service mode in a child of its own, as systemd starts it: the stop
// signals blocked before anything else, NOTIFY_SOCKET set.
pid_t start_service(const fs::path& data_dir, const std::string& notify_socket) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Blocking comes first so that a SIGTERM arriving before the service sets up its handling
    // stays pending instead of ending the child at once.
    block_stop_signals();
    ::setenv("NOTIFY_SOCKET", notify_socket.c_str(), 1);
    const auto result = dispatch_service(data_dir);
    // _exit skips stdio flushing, so buffered output is flushed by hand first.
    std::fflush(nullptr);
    ::_exit(result ? 0 : 1);
  }
  return pid;
}

TEST(ServiceRunTest, AnnouncesReadinessAndStopsInOrderOnSigterm) {
  struct Case {
    std::string name;
    bool abstract_socket;
    // Stop once serving began, or at once after readiness, while the
    // serve sequence is still starting.
    bool wait_for_serving;
  };
  const Case cases[] = {
      {"path socket, stopped while serving", false, true},
      {"abstract socket, stopped during start-up", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tmp = base::TempDir::create("morvane-service-run-test");
    ASSERT_TRUE(tmp) << tmp.error();
    // The abstract name includes the process id and the temporary folder's name, so concurrent
    // runs do not collide.
    const std::string name = c.abstract_socket ? "@morvane-notify-" + std::to_string(::getpid()) + "-" +
                                                     tmp->path().filename().string()
                                               : (tmp->path() / "notify").string();
    const base::UniqueFd socket = bind_notify_socket(name);
    const fs::path data = tmp->path() / "data";
    const pid_t pid = start_service(data, name);
    ASSERT_GT(pid, 0);

    const std::string ready = wait_for_message(socket.get(), "READY=1");
    EXPECT_NE(ready, "") << "no readiness";
    // Without waiting for the serving status, SIGTERM arrives right after readiness, while the
    // serve sequence is still starting; both timings must still end with exit 0.
    if (c.wait_for_serving) {
      EXPECT_NE(wait_for_message(socket.get(), "STATUS=serving on "), "");
    }
    ::kill(pid, SIGTERM);
    EXPECT_EQ(exit_status(pid), 0);

    bool stopped = false;
    // Every event line is parsed: none may be a run failure, and at least one must be
    // agent_stopped.
    for (const auto& line : read_event_log_lines(data)) {
      const auto event = nlohmann::json::parse(line)["event"];
      EXPECT_NE(event, "service_run_failed");
      stopped = stopped || event == "agent_stopped";
    }
    EXPECT_TRUE(stopped);
  }
}

TEST(ServiceRunTest, AFailedStartExitsNonZeroWithoutReadinessAndRecordsTheFailure) {
  auto tmp = base::TempDir::create("morvane-service-run-test");
  ASSERT_TRUE(tmp) << tmp.error();
  const std::string name = (tmp->path() / "notify").string();
  const base::UniqueFd socket = bind_notify_socket(name);
  const fs::path data = tmp->path() / "data";
  // A folder where the agent's database must be: the state cannot open.
  fs::create_directories(data / "agent.sqlite");

  // Each say() call becomes one line of report.output, and the lambda's return value becomes the
  // exit code.
  const testing::ChildReport report = testing::run_in_child({}, [&](const testing::ChildVoice& voice) {
    block_stop_signals();
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    const auto first = dispatch_service(data);
    voice.say(first ? "started" : "failed");
    const auto second = dispatch_service(tmp->path() / "other");
    voice.say(second ? "started" : second.error().full_text());
    return first ? 0 : 1;
  });
  EXPECT_EQ(report.exit_code, 1);
  EXPECT_EQ(report.output, "failed\nservice data directory was already configured\n");
  char buffer[256];
  // With MSG_DONTWAIT, recv fails at once when nothing is queued, which shows that no message at
  // all, readiness or otherwise, was sent.
  EXPECT_LT(::recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT), 0) << "readiness sent for a failed start";

  std::vector<nlohmann::json> failures;
  for (const auto& line : read_event_log_lines(data)) {
    const auto entry = nlohmann::json::parse(line);
    if (entry["event"] == "service_run_failed") failures.push_back(entry);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["level"], "error");
  // The failure event carries only its category in fields.
  EXPECT_EQ(failures[0]["fields"], (nlohmann::json{{"category", "service_runtime"}}));
  EXPECT_FALSE(fs::exists(tmp->path() / "other"));
}

}  // namespace
}  // namespace morvane::agent
