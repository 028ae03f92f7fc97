#pragma once

// The routes that read a project's local repository (the file and folder names the prompt editor
// completes, the summary shown when a task is started) and a task's artifact files.
//
//   HttpResponse names = get_files_and_folders(request, session, services);   // ?query=src

#include <string_view>

#include "interfaces/artifacts/artifacts.hpp"
#include "service_collections/complete_service_collection.hpp"
#include "web/auth/user_session.hpp"
#include "web/http_records.hpp"

namespace drovanel::web {

// The artifact names the typed artifact route reads.
inline constexpr std::string_view kReadableArtifactTypes[] = {"DIFF", "SUGGESTIONS", "PLAN",
                                                              "LOGS", "USAGE",       "NEW_CHECK_OUTPUTS"};

// Whether `name` can name a file of a task's artifact folder: one plain path component.
bool is_plain_artifact_name(std::string_view name);

// The typed artifact route's reading of an artifact file's text: its payload, or the route's refusal
// (HttpException: an unknown name, an empty text, no JSON object with a known `object_type`); Error
// when the object does not fit the class it names.
ArtifactUnion parse_artifact_payload(std::string_view artifact_name, std::string_view text);

// Folders (each ending in "/") and then files whose path contains `query`, in any case.
HttpResponse get_files_and_folders(const HttpRequest& request, const UserSession& session,
                                   const CompleteServiceCollection& services);
HttpResponse get_repo_info(const HttpRequest& request, const UserSession& session,
                           const CompleteServiceCollection& services);
// The artifact file's text as a JSON string.
HttpResponse get_artifact_data_raw(const HttpRequest& request, const UserSession& session,
                                   const CompleteServiceCollection& services);
// The artifact file read as its payload class, which its `object_type` names.
HttpResponse get_artifact_data(const HttpRequest& request, const UserSession& session,
                               const CompleteServiceCollection& services);

}  // namespace drovanel::web
