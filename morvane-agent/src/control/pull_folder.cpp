/*
 * Serves one page of a folder's sync content to a console. Behind the request gate, negative
 * cursors are clamped to zero and serve_folder_page assembles the content. That content is then
 * copied into a FolderPage, which is sealed last. The gated result, answer or refusal, is handed
 * to with_clock_header together with the store. Any failure of serve_folder_page reaches the
 * console as NOT_FOUND.
 */
#include "morvane/agent/control/pull_folder.h"

#include <algorithm>

#include "morvane/agent/control/clock_header.h"
#include "morvane/agent/sync/folder_page.h"
#include "morvane/protocol/answers/page_checksum.h"

namespace morvane::agent {

namespace pb = protocol::pb;

protocol::BodyResult<pb::FolderPage> pull_folder(const ControlService& service, const GateCall& call,
                                                 const pb::FolderPageRequest& request) {
  return with_clock_header(
      run_gated(service, call, request,
                [&](const ConsoleTraffic&) -> std::expected<pb::FolderPage, grpc::Status> {
                  // Negative cursors and watermark are clamped to 0, so after_version=-5 reads as
                  // a read from the start. limit is passed on exactly as given.
                  FolderPageRequestArgs args{
                      .owner_id = request.owner_id(),
                      .folder_id = request.folder_id(),
                      .after_version = std::max<std::int64_t>(request.after_version(), 0),
                      .after_file = std::max<std::int64_t>(request.after_file(), 0),
                      .limit = request.limit(),
                      .round_watermark = std::max<std::int64_t>(request.round_watermark(), 0),
                  };
                  auto content = serve_folder_page(service.store, args);
                  // Every serve_folder_page failure, whatever its cause, is reported as NOT_FOUND
                  // carrying the error's message.
                  if (!content)
                    return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND, content.error().message()));
                  pb::FolderPage page;
                  page.set_owner_id(request.owner_id());
                  page.set_folder_id(request.folder_id());
                  page.set_watermark(content->watermark);
                  // Deletes and tables are moved out of content in the order serve_folder_page
                  // produced them.
                  for (auto& deletes : content->deletes) *page.add_deletes() = std::move(deletes);
                  for (auto& table : content->tables) *page.add_tables() = std::move(table);
                  page.set_next_file(content->next_file);
                  page.set_more(content->more);
                  page.set_file_count(static_cast<std::uint64_t>(content->file_count));
                  page.set_thumbnail_count(static_cast<std::uint64_t>(content->thumbnail_count));
                  page.set_remaining_files(static_cast<std::uint64_t>(content->remaining_files));
                  page.set_remaining_thumbnails(static_cast<std::uint64_t>(content->remaining_thumbnails));
                  // Sealed only after every field is set, so nothing in the page changes after
                  // sealing.
                  protocol::seal_folder_page(page);
                  return page;
                }),
      service.store);
}

}  // namespace morvane::agent
