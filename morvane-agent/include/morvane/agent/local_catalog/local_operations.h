// The operations of the local catalogue service, one function each. Every
// operation runs on the blocking pool with its own catalogue connection and
// answers one JSON value; reads stop at the call's cancel, writers lock the
// catalogue until it is cancelled.
//
// "L" operations read the folders the request carries (the library's scope,
// see local_scope.h); "E" operations ignore them.
#pragma once

#include "morvane/agent/local_catalog/local_operation.h"

namespace morvane::agent {

// E: this agent's published folders and the copies it holds of other
// agents' folders, as ownerId, folderId, sourceId (with label, own, warning).
LocalResult<LocalJson> op_folders(LocalCall& call);
// L: the scope's folders as Source records with the library's names.
LocalResult<LocalJson> op_list_sources(LocalCall& call);
// L: one pipeline summary per scope folder.
LocalResult<LocalJson> op_pipelines(LocalCall& call);
// L: folders, present photos and videos, missing files, present bytes.
LocalResult<LocalJson> op_stats(LocalCall& call);
// L: present files per capture month (local time) and the undated count.
LocalResult<LocalJson> op_date_tree(LocalCall& call);

// L: file records by id or by folder and uuid, with their vault marks.
LocalResult<LocalJson> op_get_file(LocalCall& call);
LocalResult<LocalJson> op_file_by_uuid(LocalCall& call);
LocalResult<LocalJson> op_files_by_uuid(LocalCall& call);

// L: the list filter's page, ids and monthly counts.
LocalResult<LocalJson> op_list_files(LocalCall& call);
LocalResult<LocalJson> op_list_file_ids(LocalCall& call);
LocalResult<LocalJson> op_period_counts(LocalCall& call);

// E: one owner's verification runs and findings.
LocalResult<LocalJson> op_integrity(LocalCall& call);

// L: problem files by kind, with the counts of every kind.
LocalResult<LocalJson> op_list_issues(LocalCall& call);

// L: missing files: a page, every id, and removing their entries.
LocalResult<LocalJson> op_list_missing(LocalCall& call);
LocalResult<LocalJson> op_missing_ids(LocalCall& call);
LocalResult<LocalJson> op_remove_missing(LocalCall& call);

}  // namespace morvane::agent
