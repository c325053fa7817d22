// What the library store's tests share: a private folder, small files, a
// catalogue with a few rows, and the sqlite3 shell for reading databases the
// way a person would.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvane/base/files/file_util.h"
#include "morvane/catalog/database/database.h"

namespace morvane::desktop::testing {

namespace fs = std::filesystem;

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("library-store");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
  }
  const fs::path& dir() const { return tmp_->path(); }

 private:
  std::optional<base::TempDir> tmp_;
};

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  auto done = base::atomic_write_file(path, text);
  ASSERT_TRUE(done) << done.error();
}

inline std::string read_text(const fs::path& path) { return base::read_file(path).value_or("<unreadable>"); }

// A catalogue with two sources, photos, a video and a missing file.
inline void make_catalogue(const fs::path& database) {
  auto db = catalog::open_catalog(database);
  ASSERT_TRUE(db) << db.error().to_string();
  auto done = db->execute(
      "INSERT INTO sources(path,label,added_at) VALUES('/photos','Photos',1),('/more','More',2);"
      "INSERT INTO files(uuid,source_id,rel_path,name,ext,kind,size,mtime_ms,scanned_at,missing_at) VALUES"
      "('u1',1,'a.jpg','a.jpg','jpg','photo',10,1,1,NULL),('u2',1,'b.jpg','b.jpg','jpg','photo',20,1,1,NULL),"
      "('u3',2,'c.mov','c.mov','mov','video',30,1,1,NULL),('u4',2,'d.jpg','d.jpg','jpg','photo',40,1,1,5);");
  ASSERT_TRUE(done) << done.error().to_string();
}

// Runs a program by absolute path and answers its exit code and output.
inline std::pair<int, std::string> run_program(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, "<pipe failed>"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Runs the sqlite3 shell on the database with the given SQL (or dot command)
// and answers what it printed.
inline std::string sqlite3_shell(const fs::path& database, const std::string& sql) {
  return run_program({"/usr/bin/sqlite3", database.string(), sql}).second;
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace morvane::desktop::testing
