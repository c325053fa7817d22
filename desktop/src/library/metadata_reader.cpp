// One-shot ExifTool reads for the desktop. ExifTool's exit status is not an
// error by itself: whatever it printed is used, and a file it could not
// read still gets its record with `error` set. Only empty output, output
// that is not one JSON array, or a run that fails or passes its deadline
// fail the call.
#include "morvane/desktop/library/metadata_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/exiftool/exiftool_session.h"
#include "morvane/catalog/tools/tool_runner.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using catalog::CatalogError;
using catalog::CatalogResult;

// The exit status as it is shown on this system (a signal reads 128 + its
// number, as run_tool reports it).
std::string exit_status_text(std::uint32_t code) { return fmt::format("exit code: {}", code); }

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return compact(value);
  std::string out;
  bool first = true;
  for (const auto& element : value) {
    if (!first) out += ", ";
    first = false;
    out += element.is_string() ? element.get<std::string>() : compact(element);
  }
  return out;
}

// Cuts valid UTF-8 after `limit` scalar values and marks the cut with "...".
std::string limit_scalar_values(std::string text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count == limit) {
      text.resize(i);
      text += "...";
      return text;
    }
    ++count;
  }
  return text;
}

}  // namespace

CatalogResult<MetadataBatch> read_metadata_batch(const catalog::ExifToolCommand& exiftool,
                                                 std::span<const fs::path> paths, std::uint64_t deadline_secs) {
  // The names as ExifTool gets them, and the asked-for path behind each name
  // that had to be anchored.
  std::string input;
  std::map<std::string, fs::path> anchored;
  for (const fs::path& path : paths) {
    auto argument = catalog::exiftool_file_argument(path.native());
    if (!argument) continue;  // never sent: no entry
    if (*argument != path.native()) anchored.emplace(*argument, path);
    input += *argument;
    input += '\n';
  }
  MetadataBatch batch;
  if (input.empty()) return batch;

  catalog::ToolCommand command = catalog::exiftool_process_command(exiftool);
  command.arguments.insert(command.arguments.end(),
                           {"-j", "-n", "-q", "-charset", "filename=UTF8", "-charset", "exif=UTF8"});
  for (std::string_view tag : catalog::exiftool_metadata_tags()) command.arguments.push_back(fmt::format("-{}", tag));
  command.arguments.insert(command.arguments.end(), {"-@", "-"});

  auto run = catalog::run_tool(std::move(command), std::move(input), deadline_secs);
  if (!run) return std::unexpected(CatalogError::exiftool(run.error().to_string()));
  const std::string output = base::utf8_lossy(run->standard_output);
  const std::string_view text = base::trim_unicode_whitespace(output);
  if (text.empty()) {
    const std::string err = base::utf8_lossy(run->standard_error);
    return std::unexpected(CatalogError::exiftool(fmt::format(
        "no output (status {}): {}", exit_status_text(run->exit_code), base::trim_unicode_whitespace(err))));
  }
  auto doc = catalog::parse_exiftool_array(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  for (const nlohmann::json& element : *doc) {
    if (!element.is_object()) continue;
    const auto source = element.find("SourceFile");
    if (source == element.end() || !source->is_string()) continue;
    const std::string& printed = source->get_ref<const std::string&>();
    const auto asked = anchored.find(printed);
    batch.insert_or_assign(asked == anchored.end() ? fs::path(printed) : asked->second,
                           catalog::metadata_from_tags(element));
  }
  return batch;
}

CatalogResult<std::vector<MetadataGroup>> read_all_tags(const catalog::ExifToolCommand& exiftool,
                                                        std::string_view path, std::uint64_t deadline_secs) {
  auto argument = catalog::exiftool_file_argument(path);
  if (!argument) return std::unexpected(std::move(argument.error()));
  catalog::ToolCommand command = catalog::exiftool_process_command(exiftool);
  command.arguments.insert(command.arguments.end(), {"-j", "-G1", "-a", "-u", "-s", "-charset", "filename=UTF8",
                                                     "-charset", "exif=UTF8", std::move(*argument)});
  auto run = catalog::run_tool(std::move(command), std::nullopt, deadline_secs);
  if (!run) return std::unexpected(CatalogError::exiftool(run.error().to_string()));
  const std::string output = base::utf8_lossy(run->standard_output);
  if (base::trim_unicode_whitespace(output).empty()) {
    const std::string err = base::utf8_lossy(run->standard_error);
    return std::unexpected(CatalogError::exiftool(fmt::format("no output: {}", base::trim_unicode_whitespace(err))));
  }
  return metadata_groups_from_answer(output);
}

CatalogResult<std::vector<MetadataGroup>> metadata_groups_from_answer(std::string_view answer) {
  auto doc = catalog::parse_exiftool_array(answer);
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::vector<MetadataGroup> groups;
  if (doc->empty() || !(*doc)[0].is_object()) return groups;
  // Members come in ascending byte order of their names.
  for (const auto& [name, value] : (*doc)[0].items()) {
    if (name == "SourceFile") continue;
    const auto colon = name.find(':');
    const std::string group = colon == std::string::npos ? "Other" : name.substr(0, colon);
    MetadataTag tag{colon == std::string::npos ? name : name.substr(colon + 1),
                    limit_scalar_values(dump_value_text(value), kTagDumpValueLimit)};
    auto it = std::find_if(groups.begin(), groups.end(), [&](const MetadataGroup& g) { return g.name == group; });
    if (it == groups.end()) it = groups.insert(groups.end(), MetadataGroup{group, {}});
    it->tags.push_back(std::move(tag));
  }
  return groups;
}

nlohmann::json metadata_groups_json(const std::vector<MetadataGroup>& groups) {
  nlohmann::json out = nlohmann::json::array();
  for (const MetadataGroup& group : groups) {
    nlohmann::json tags = nlohmann::json::array();
    for (const MetadataTag& tag : group.tags) tags.push_back({{"name", tag.name}, {"value", tag.value}});
    out.push_back({{"name", group.name}, {"tags", std::move(tags)}});
  }
  return out;
}

}  // namespace morvane::desktop
