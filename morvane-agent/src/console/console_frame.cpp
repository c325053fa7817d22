// The console's handler frame: answers, the JSON body reader, field kinds.
#include "morvane/agent/console/console_frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace morvane::agent {

namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// Trims only spaces and tabs, the blanks allowed around a media type.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // Each byte goes through unsigned char, so std::tolower never receives a negative value.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The deepest nesting of a text already known to be well-formed JSON.
int nesting_depth(std::string_view text) {
  // Brackets inside strings do not count, and the byte after a backslash is skipped so an escaped
  // quote cannot end a string. Example: {"a":[1,"]"]} gives 2, since the bracket inside the string
  // is ignored.
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// nlohmann's parse messages start with "[json.exception.parse_error.N] ".
std::string parser_reason(std::string_view what) {
  if (const auto close = what.find("] "); close != std::string_view::npos && what.starts_with("[json.")) {
    what.remove_prefix(close + 2);
  }
  return std::string(what);
}

ConsoleAnswer buffer_failure(int status, std::string_view reason) {
  return text_answer(status, fmt::format("Failed to buffer the request body: {}", reason));
}

}  // namespace

std::string write_json(const nlohmann::json& value) {
  // Compact output with no indentation; invalid UTF-8 inside strings is replaced with U+FFFD
  // rather than throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ConsoleAnswer json_answer(const nlohmann::json& value) {
  return ConsoleAnswer{.status = 200, .content_type = std::string(kJsonType), .body = write_json(value)};
}

ConsoleAnswer json_ok() { return json_answer(nlohmann::json{{"ok", true}}); }

ConsoleAnswer json_error(std::string_view text) {
  nlohmann::json value = nlohmann::json::object();
  value["error"] = std::string(text);
  // Every JSON error answer has status 400 and an object holding a single error field.
  return ConsoleAnswer{.status = 400, .content_type = std::string(kJsonType), .body = write_json(value)};
}

ConsoleAnswer json_error_from(const AgentError& error) { return json_error(error.full_text()); }

ConsoleAnswer missing_field(std::string_view field) { return json_error(fmt::format("missing `{}`", field)); }

ConsoleAnswer text_answer(int status, std::string_view text) {
  return ConsoleAnswer{.status = status, .content_type = std::string(kTextType), .body = std::string(text)};
}

// An empty content type tells put_answer to send no body.
ConsoleAnswer empty_answer(int status) { return ConsoleAnswer{.status = status, .content_type = {}, .body = {}}; }

bool is_json_content_type(std::string_view content_type) {
  // Parameters after ';' are dropped, and the media type is trimmed and lower-cased. Accepts
  // application/json and any application/<name>+json with a non-empty name:
  // "Application/Problem+JSON; charset=utf-8" passes with a subtype 12 long, while
  // "application/+json" fails with a subtype 5 long.
  const std::string mime = lower_ascii(trim_blanks(content_type.substr(0, content_type.find(';'))));
  if (mime == kJsonType) return true;
  constexpr std::string_view kApplication = "application/";
  if (!mime.starts_with(kApplication)) return false;
  const std::string_view subtype = std::string_view(mime).substr(kApplication.size());
  return subtype.size() > 5 && subtype.ends_with("+json");
}

// The checks run in a fixed order: content type (415), declared length (413), buffered length
// (413), then parsing and depth (400). A request with no body reader parses an empty text and so
// fails as a parse error.
std::expected<nlohmann::json, ConsoleAnswer> read_json_body(const ConsoleRequest& request) {
  if (!request.content_type || !is_json_content_type(*request.content_type)) {
    return std::unexpected(text_answer(415, "Expected request with `Content-Type: application/json`"));
  }
  // A declared length past the limit is refused before a byte is buffered.
  if (request.declared_length && *request.declared_length > kMaxRequestBody) {
    return std::unexpected(buffer_failure(413, "length limit exceeded"));
  }
  std::string bytes;
  bool too_large = false;
  if (request.body) {
    const bool complete = request.body([&](const char* data, std::size_t size) {
      // Written as a subtraction so that a large chunk cannot overflow a sum; bytes never grows
      // past kMaxRequestBody, so the subtraction cannot wrap. Returning false stops the reader.
      if (size > kMaxRequestBody - bytes.size()) {
        too_large = true;
        return false;
      }
      bytes.append(data, size);
      return true;
    });
    // Checked before complete, because stopping the reader for size also makes it report an
    // incomplete body.
    if (too_large) return std::unexpected(buffer_failure(413, "length limit exceeded"));
    if (!complete) return std::unexpected(buffer_failure(400, "the body ended before it was complete"));
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::parse_error& error) {
    return std::unexpected(
        text_answer(400, fmt::format("Failed to parse the request body as JSON: {}", parser_reason(error.what()))));
  }
  // Depth is measured only after a successful parse, since nesting_depth relies on well-formed
  // text.
  if (nesting_depth(bytes) > kMaxJsonDepth) {
    return std::unexpected(text_answer(
        400, fmt::format("Failed to parse the request body as JSON: nested more than {} levels deep", kMaxJsonDepth)));
  }
  return value;
}

// A missing key, a value that is not a string and a body that is not an object all give nullopt,
// so callers cannot tell them apart.
std::optional<std::string> text_field(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> count_field(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  // Only non-negative integers count: 30 gives 30, while -5, 30.5 and "30" give nullopt.
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A malformed value falls back without an error. Example: "+42" gives 42; "4x" and "-1" fail the
// digit check; a value above 18446744073709551615 makes from_chars report out of range; all three
// give fallback.
std::uint64_t query_number(const QueryParameters& query, std::string_view name, std::uint64_t fallback) {
  const auto it = query.find(name);
  if (it == query.end()) return fallback;
  std::string_view text = it->second;
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars would take a sign or leading blanks of its own; only digits count.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

ConsoleAnswer work_failure_answer(std::string_view what) {
  // A handler's exception is answered with status 400 through json_error, with the exception's
  // text inside.
  return json_error(fmt::format("the request's work failed unexpectedly: {}", what));
}

}  // namespace morvane::agent
