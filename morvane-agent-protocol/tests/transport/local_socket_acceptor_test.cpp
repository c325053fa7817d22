// The Unix-socket acceptor's own duties: telling a live socket from a stale
// one without ever waiting, leaving alone a socket it may not reach, giving
// the socket file its mode, and accepting on through descriptor shortages
// and failing waits.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "morvane/agent/v1/agent_control.grpc.pb.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/process/process.h"
#include "morvane/protocol/messages/conventions.h"
#include "morvane/protocol/transport/local_socket_acceptor.h"
#include "morvane/protocol/transport/local_socket_path.h"
#include "test_process.h"
#include "wait_helpers.h"

namespace morvane::protocol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;

constexpr uid_t kNobody = 65534;

// This test program started again with this argument and a socket path
// tries, as an unprivileged user, to listen on that path: it exits 10 when
// it did, 20 (printing the error) when it was refused, 30 when it could not
// drop its privileges. It acts before the tests are set up.
constexpr std::string_view kUnprivilegedRole = "--morvane-unprivileged-listen";

const bool kPlaysUnprivileged = [] {
  const auto args = test_support::own_arguments();
  if (args.size() < 3 || args[1] != kUnprivilegedRole) return false;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    ::_exit(30);
  }
  auto fd = listen_on_local_socket(args[2], 0600);
  if (fd) ::_exit(10);
  std::printf("%s\n", fd.error().c_str());
  std::fflush(stdout);
  ::_exit(20);
}();

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return addr;
}

// A plain listening socket at `path`, as another program would hold it.
base::UniqueFd plain_listener(const fs::path& path, int backlog) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = address_of(path);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << base::errno_text(errno);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

int connect_to(int fd, const fs::path& path) {
  const sockaddr_un addr = address_of(path);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

base::TempDir temp() {
  auto dir = base::TempDir::create("local-socket");
  EXPECT_TRUE(dir.has_value());
  return std::move(*dir);
}

TEST(LocalSocket, ABusyListenerIsLiveAndTheCheckNeverWaits) {
  ASSERT_FALSE(kPlaysUnprivileged);
  auto dir = temp();
  const auto path = dir.path() / "busy.sock";
  auto listener = plain_listener(path, 0);
  // Fill its backlog: one more connection would have to wait.
  std::vector<base::UniqueFd> queued;
  int last = 0;
  while (last == 0 && queued.size() < 256) {
    queued.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    last = connect_to(queued.back().get(), path);
  }
  ASSERT_EQ(last, EAGAIN);
  const ino_t before = inode_of(path);

  auto attempt = std::async(std::launch::async, [&] { return listen_on_local_socket(path, 0600); });
  if (attempt.wait_for(20s) != std::future_status::ready) {
    listener.reset();  // lets the waiting connect go
    FAIL() << "the stale check waited on a busy listener";
  }
  const auto got = attempt.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("already serves"), std::string::npos) << got.error();
  EXPECT_EQ(inode_of(path), before);
}

TEST(LocalSocket, OnlyASocketNobodyListensOnIsReplaced) {
  auto dir = temp();
  const auto stale = dir.path() / "stale.sock";
  plain_listener(stale, 4).reset();  // the file stays, nobody listens
  const auto plain = dir.path() / "plain";
  ASSERT_TRUE(base::atomic_write_file(plain, "x"));
  const auto link = dir.path() / "link.sock";
  const auto live = dir.path() / "live.sock";
  auto listener = plain_listener(live, 4);
  fs::create_symlink(live, link);

  struct Case {
    fs::path path;
    const char* refusal;  // null: replaced
  } cases[] = {
      {stale, nullptr},
      {plain, "is not a socket"},
      {link, "is not a socket"},
      {live, "already serves"},
  };
  for (const auto& c : cases) {
    auto got = listen_on_local_socket(c.path, 0600);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error();
      base::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      EXPECT_EQ(connect_to(client.get(), c.path), 0) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_NE(got.error().find(c.refusal), std::string::npos) << got.error();
    }
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_regular_file(plain));
}

TEST(LocalSocket, ASocketItMayNotReachIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto dir = temp();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const auto run_dir = dir.path() / "run";
  fs::create_directory(run_dir);
  ASSERT_EQ(::chmod(run_dir.c_str(), 0777), 0);  // the other user could replace the file
  const auto path = run_dir / "agent.sock";
  auto listener = plain_listener(path, 8);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const ino_t before = inode_of(path);

  base::RunControl control;
  control.time_limit = 60s;
  const auto self = fs::read_symlink("/proc/self/exe");
  auto run = base::run_process({self.string(), {std::string(kUnprivilegedRole), path.string()}}, std::nullopt, control);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->exit_code, 20u) << run->out << run->err;
  EXPECT_NE(run->out.find("Permission denied"), std::string::npos) << run->out;
  EXPECT_EQ(inode_of(path), before) << "a live socket was replaced";
  base::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect_to(client.get(), path), 0);
}

TEST(LocalSocket, TheFileGetsItsModeWhateverTheUmask) {
  auto dir = temp();
  struct Case {
    mode_t mode;
    mode_t umask;
  } cases[] = {{0600, 0077}, {0660, 0022}, {0660, 0077}, {0600, 0}};
  int n = 0;
  for (const auto& c : cases) {
    const auto path = dir.path() / ("s" + std::to_string(n++));
    const mode_t old = ::umask(c.umask);
    auto fd = listen_on_local_socket(path, c.mode);
    ::umask(old);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.mode << " under " << c.umask;
  }
}

// The highest descriptor this process has open.
int highest_open_fd() {
  int highest = 2;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') highest = std::max(highest, std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return highest;
}

TEST(LocalSocket, AcceptingGoesOnThroughShortagesAndFailingWaits) {
  struct Case {
    const char* what;
    bool waits_fail;  // with at most one descriptor allowed, poll itself refuses
  } cases[] = {{"descriptors run out", false}, {"waits fail", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dir = temp();
    const auto path = dir.path() / "agent.sock";
    pb::AgentControl::Service service;  // never reached: the check refuses every peer
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    std::atomic<int> checked{0};
    std::mutex reports_mutex;
    std::vector<std::string> reports;
    auto acceptor = LocalSocketAcceptor::start(
        *server, path, 0600,
        [&](const PeerCredentials&) {
          ++checked;
          return false;
        },
        [&](const std::string& line) {
          std::lock_guard lock(reports_mutex);
          reports.push_back(line);
        });
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error();
    base::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));

    test_support::DescriptorLimit limit;
    std::vector<base::UniqueFd> fillers;
    ASSERT_TRUE(limit.lower_to(c.waits_fail ? 1 : static_cast<rlim_t>(highest_open_fd() + 16)));
    while (!c.waits_fail) {
      base::UniqueFd filler(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!filler.valid()) break;
      fillers.push_back(std::move(filler));
    }
    ASSERT_EQ(connect_to(client.get(), path), 0);

    const bool failed_twice = eventually([&] { return (*acceptor)->accept_failures() >= 2; }, 20s, 5ms);
    const auto failures = (*acceptor)->accept_failures();
    limit.restore();
    fillers.clear();
    ASSERT_TRUE(failed_twice) << failures;
    // Seen within a few milliseconds of the second failure: far fewer than a
    // loop that tries again at once would have piled up.
    EXPECT_LE(failures, 20u) << "no pause between attempts";

    EXPECT_TRUE(eventually([&] { return checked.load() >= 1; }, 20s)) << "accepting stopped";
    EXPECT_GE((*acceptor)->refused(), 1u);
    // One report for the run of failures, one when it works again.
    std::lock_guard lock(reports_mutex);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].find(path.string()), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("failed"), std::string::npos) << reports[0];
    EXPECT_NE(reports[1].find("works again"), std::string::npos) << reports[1];
  }
}

}  // namespace
}  // namespace morvane::protocol

namespace morvane::protocol {
namespace {

// A path longer than sockaddr_un holds is bound and reached through its
// folder's descriptor; the socket file lands at the path itself.
TEST(LocalSocketPath, APathOfAnyLengthIsBoundAndReachedThroughItsFolder) {
  auto dir = base::TempDir::create("local-socket");
  ASSERT_TRUE(dir);
  const fs::path folder = dir->path() / std::string(200, 'f');
  fs::create_directories(folder);
  const fs::path path = folder / "controller.sock";
  ASSERT_GT(path.native().size(), sizeof(sockaddr_un::sun_path));
  auto address = LocalSocketAddress::of(path);
  ASSERT_TRUE(address) << address.error();
  EXPECT_TRUE(address->through_folder());
  EXPECT_FALSE(LocalSocketAddress::of(dir->path() / "short.sock")->through_folder());

  auto fd = listen_on_local_socket(path, 0600);
  ASSERT_TRUE(fd) << fd.error();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto client = connect_local_socket(path);
  ASSERT_TRUE(client) << base::errno_text(client.error());
  // Live: a second listener is refused; once closed, the stale file is
  // replaced.
  EXPECT_FALSE(listen_on_local_socket(path, 0600).has_value());
  client->reset();
  fd->reset();
  EXPECT_EQ(connect_local_socket(path).error(), ECONNREFUSED);
  auto again = listen_on_local_socket(path, 0600);
  EXPECT_TRUE(again) << again.error();
  ::unlink(path.c_str());
  EXPECT_EQ(connect_local_socket(path).error(), ENOENT);
}

TEST(LocalSocketPath, GroupMembersPassTheGroupCheck) {
  const auto check = allow_uid_or_group(1000, 2000);
  struct Case {
    PeerCredentials peer;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {{1, 1000, 5, {}}, true},
      {{1, 1001, 2000, {}}, true},
      {{1, 1001, 5, {7, 2000}}, true},
      {{1, 1001, 5, {7, 8}}, false},
      {{1, 0, 0, {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.peer), c.admitted) << c.peer.uid << "/" << c.peer.gid;
  EXPECT_TRUE(allow_only_uid(1000)({1, 1000, 5, {}}));
  EXPECT_FALSE(allow_only_uid(1000)({1, 1001, 2000, {2000}}));
}

}  // namespace
}  // namespace morvane::protocol
