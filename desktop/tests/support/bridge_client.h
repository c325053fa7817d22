// A small HTTP/1.1 client for talking to the bridge in tests: one request
// per connection, exact bytes on the wire (so the tests choose every header,
// including Host and Origin), and server-sent-event streams read as text.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::desktop::testing {

struct HttpAnswer {
  int status = 0;  // 0: no answer (connection closed or timed out)
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  // Name and value; Host is NOT added unless listed here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads what arrives within `patience` of silence; stops at end of stream.
inline std::string read_some(int fd, std::chrono::milliseconds patience) {
  std::string out;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline std::string request_text(const HttpCall& call) {
  std::string text = call.method + " " + call.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : call.headers) text += name + ": " + value + "\r\n";
  if (call.body) text += "Content-Length: " + std::to_string(call.body->size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  if (call.body) text += *call.body;
  return text;
}

inline std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Parses a whole answer (status line, headers, then the body: by length,
// chunked, or up to the end of the connection).
inline HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer answer;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return answer;
  answer.status = std::atoi(raw.substr(9, 3).c_str());
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    const std::size_t end = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      answer.headers.emplace(lower(line.substr(0, colon)), value);
    }
    pos = end + 2;
  }
  std::string rest = raw.substr(head_end + 4);
  if (lower(answer.header("transfer-encoding").value_or("")) == "chunked") {
    std::string body;
    std::size_t at = 0;
    while (at < rest.size()) {
      const std::size_t line_end = rest.find("\r\n", at);
      if (line_end == std::string::npos) break;
      const std::size_t size = std::stoul(rest.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      body += rest.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    answer.body = body;
  } else if (const auto length = answer.header("content-length")) {
    answer.body = rest.substr(0, std::stoul(*length));
  } else {
    answer.body = rest;
  }
  return answer;
}

// One request on a connection of its own; waits for the server to close it.
inline HttpAnswer http(std::uint16_t port, const HttpCall& call,
                       std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_all(fd, request_text(call));
  const std::string raw = read_some(fd, patience);
  ::close(fd);
  return parse_answer(raw);
}

// The bridge's own headers for a call from its page.
struct Page {
  std::uint16_t port = 0;
  std::string token;

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string origin() const { return "http://" + host(); }

  HttpCall call(std::string_view name, std::string body = "{}") const {
    return HttpCall{.method = "POST",
                    .target = "/ipc/" + std::string(name),
                    .headers = {{"Host", host()}, {"X-Morvane-Token", token}, {"Content-Type", "application/json"}},
                    .body = std::move(body)};
  }
  HttpAnswer invoke(std::string_view name, std::string body = "{}") const { return http(port, call(name, body)); }

  // From "http://127.0.0.1:<port>/?token=<token>".
  static std::optional<Page> from_address(std::string_view address) {
    constexpr std::string_view kStart = "http://127.0.0.1:";
    const std::size_t slash = address.find("/?token=");
    if (!address.starts_with(kStart) || slash == std::string_view::npos) return std::nullopt;
    Page page;
    page.port = static_cast<std::uint16_t>(std::stoul(std::string(address.substr(kStart.size(), slash - kStart.size()))));
    page.token = std::string(address.substr(slash + 8));
    return page;
  }
};

// An open GET /events stream.
class EventReader {
 public:
  explicit EventReader(const Page& page) {
    fd_ = connect_loopback(page.port);
    if (fd_ < 0) return;
    send_all(fd_, "GET /events HTTP/1.1\r\nHost: " + page.host() + "\r\nX-Morvane-Token: " + page.token + "\r\n\r\n");
  }
  ~EventReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // Reads until `needle` has arrived, the stream ends or nothing comes for
  // `patience`; answers whether it arrived.
  bool read_until(std::string_view needle, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    char buf[65536];
    // Only the new bytes (and a needle's length before them) are searched.
    std::size_t from = searched_ > needle.size() ? searched_ - needle.size() : 0;
    while (text_.find(needle, from) == std::string::npos) {
      from = text_.size() > needle.size() ? text_.size() - needle.size() : 0;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return false;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
        return text_.find(needle, from) != std::string::npos;
      }
      text_.append(buf, static_cast<std::size_t>(n));
    }
    searched_ = text_.find(needle, from) + needle.size();
    return true;
  }
  // Reads everything until the server ends the stream; true when it did.
  bool read_to_end(std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    char buf[65536];
    while (!ended_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return false;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
        break;
      }
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // The "data:" lines of every "event: <name>" record received so far.
  std::vector<std::string> data_of(std::string_view name) const {
    std::vector<std::string> out;
    const std::string marker = "event: " + std::string(name) + "\ndata: ";
    std::size_t at = 0;
    while ((at = text_.find(marker, at)) != std::string::npos) {
      at += marker.size();
      out.push_back(text_.substr(at, text_.find('\n', at) - at));
    }
    return out;
  }
  const std::string& text() const { return text_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  bool ended_ = false;
  std::size_t searched_ = 0;
  std::string text_;
};

}  // namespace morvane::desktop::testing
