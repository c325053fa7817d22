// One persistent ExifTool process in stay-open mode, serving one metadata
// request at a time.
//
// The process starts on the first request and serves every later one until
// a request fails: a failed request (write error, end of output, deadline,
// cancellation) ends the process, and the next request starts a fresh one,
// so output of an unfinished answer never mixes with a new one. There is no
// retry inside a request. A session is used by one thread at a time; the
// scan engine pools them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/tools/tool_location.h"

namespace morvane::catalog {

// How long a request waits for ExifTool's end marker after writing.
inline constexpr std::chrono::seconds kExifToolAnswerDeadline{60};

class ExifToolSession {
 public:
  // Starts nothing.
  explicit ExifToolSession(const ExifToolCommand& command,
                           std::chrono::seconds answer_deadline = kExifToolAnswerDeadline);
  // Starts `launch` (program and first arguments) in place of ExifTool's own
  // command; ExifTool's stay-open arguments are appended to it all the same.
  explicit ExifToolSession(ToolCommand launch, std::chrono::seconds answer_deadline = kExifToolAnswerDeadline);
  // Closes the session (close_exiftool_session).
  ~ExifToolSession();
  ExifToolSession(const ExifToolSession&) = delete;
  ExifToolSession& operator=(const ExifToolSession&) = delete;

  // Applies from the next request on.
  void set_answer_deadline(std::chrono::seconds deadline) { answer_deadline_ = deadline; }

  // The running process's id, or none when not started.
  std::optional<pid_t> process_id() const;

  struct Process;  // the running process, its input and its line channel

 private:
  friend CatalogResult<std::string> run_exiftool_request(ExifToolSession& session, std::string_view path);
  friend void close_exiftool_session(ExifToolSession& session);
  friend void stop_exiftool_session(ExifToolSession& session);

  ToolCommand launch_;
  std::chrono::seconds answer_deadline_;
  std::unique_ptr<Process> process_;
};

// Sends the fixed request for one file (its full path) and returns the
// answer text: the output lines before the end marker, decoded as UTF-8 with
// invalid bytes replaced. A path holding a line feed or carriage return, or
// that is not valid UTF-8, is refused (kind ExifTool) without writing
// anything.
CatalogResult<std::string> run_exiftool_request(ExifToolSession& session, std::string_view path);

// Asks a running ExifTool to end, then ends the process. Safe on a session
// that never started; the session may start again on its next request.
void close_exiftool_session(ExifToolSession& session);

// Ends the process without asking.
void stop_exiftool_session(ExifToolSession& session);

// The full request bytes for one file (every line ends in a line feed).
std::string exiftool_request_bytes(std::string_view path);

// The 44 tags a metadata request asks for, in request order.
std::span<const std::string_view> exiftool_metadata_tags();

// A file path as ExifTool must receive it, as an argument or as one line of
// an argument list: a relative path gets "./" in front, so that a name
// beginning with "-", "#" or a blank is never read as an option, a comment
// or trimmed. Refused (kind ExifTool): an empty path, one holding a line
// feed or carriage return, one that is not valid UTF-8.
CatalogResult<std::string> exiftool_file_argument(std::string_view path);

// Ids of the running ExifTool processes of this program.
std::vector<pid_t> running_exiftool_process_ids();

}  // namespace morvane::catalog
