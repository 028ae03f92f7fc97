#pragma once

// The routes that list, start, fork, restore, archive and delete tasks, ask whether one exists and
// read a file of a task's repository copy. Each answers JSON; refusals are HttpExceptions.
//
//   HttpResponse view = start_task(request, session, services, root_group);
//
// Starting, forking and chat messages go through the free-space guard first.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "core/analytics/consent.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/ids/object_ids.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "interfaces/environments/environment_types.hpp"
#include "interfaces/messages/message_types.hpp"
#include "service_collections/complete_service_collection.hpp"
#include "web/auth/user_session.hpp"
#include "web/http_records.hpp"
#include "web/views/task_views.hpp"

namespace drovanel::web {

// Base of request bodies: camelCase or snake_case keys, unknown keys dropped.
struct RequestModel {
    bool operator==(const RequestModel&) const = default;
};
BOOST_DESCRIBE_STRUCT(RequestModel, (), ())

struct StartTaskRequest : RequestModel {
    static constexpr std::string_view required_fields[] = {"prompt", "model"};
    std::string prompt;
    TaskInterface interface = TaskInterface::TERMINAL;
    std::optional<std::string> source_branch;
    LLMModel model = LLMModel::CLAUDE_4_SONNET;
    bool is_including_uncommitted_changes = false;
    std::vector<std::string> files;
    bool operator==(const StartTaskRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(StartTaskRequest, (RequestModel),
                      (prompt, interface, source_branch, model, is_including_uncommitted_changes, files))

struct ForkTaskRequest : RequestModel {
    static constexpr std::string_view required_fields[] = {"chat_message_id", "prompt", "model"};
    AgentMessageID chat_message_id;
    std::string prompt;
    LLMModel model = LLMModel::CLAUDE_4_SONNET;
    std::vector<std::string> files;
    bool operator==(const ForkTaskRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(ForkTaskRequest, (RequestModel), (chat_message_id, prompt, model, files))

struct ArchiveTaskRequest : RequestModel {
    static constexpr std::string_view required_fields[] = {"is_archived"};
    bool is_archived = false;
    bool operator==(const ArchiveTaskRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(ArchiveTaskRequest, (RequestModel), (is_archived))

struct ReadFileRequest : RequestModel {
    static constexpr std::string_view required_fields[] = {"file_path"};
    std::string file_path;
    bool operator==(const ReadFileRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(ReadFileRequest, (RequestModel), (file_path))

// Its JSON carries "object_type" as its tag.
struct TaskStartRequestedPayload {
    static constexpr std::string_view object_type = "TaskStartRequestedPayload";
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("source_branch", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("is_including_uncommitted_changes",
                                analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("model", analytics::ConsentLevel::PRODUCT_ANALYTICS),
    };
    std::optional<std::string> source_branch;
    std::optional<bool> is_including_uncommitted_changes;
    std::optional<LLMModel> model;
    bool operator==(const TaskStartRequestedPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(TaskStartRequestedPayload, (), (source_branch, is_including_uncommitted_changes, model))

// Files larger than this are not answered by the read-file route.
inline constexpr std::uintmax_t kMaxReadFileBytes = 16U * 1024U * 1024U;

// The free bytes of the file system holding `path`; absent when they cannot be measured. Tests
// replace it; an empty function restores the real one.
using DiskBytesFreeSource = std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)>;
void set_disk_bytes_free_source(DiskBytesFreeSource source);

// The free bytes of the file system of the SQLite database file; absent for any other database or
// a file that does not exist.
std::optional<std::uintmax_t> _get_disk_bytes_free(const DrovanelSettings& settings);

// 422 with the configured minimum when the database's disk has less free space than it.
void _prevent_action_if_out_of_free_space(const CompleteServiceCollection& services);

// Deletes the distinct attachment files the task's chat messages name, when they lie inside the
// chat-attachment folder; a link is removed, never its target.
void _cleanup_task_file_attachments(const TaskID& task_id, const CompleteServiceCollection& services,
                                    DataModelTransaction& transaction);

// A local Docker image is shared with the parent as it is; any other kind fails.
ImageTypes _fork_image(const ImageTypes& image);

// The index in `messages` of the snapshot a fork at `chat_message_id` starts from: the latest
// snapshot of the turn of that chat message, before the next chat message; absent when none.
std::optional<std::size_t> find_fork_snapshot(const std::vector<AnyMessage>& messages,
                                              const AgentMessageID& chat_message_id);

// Ids as the routes take them: a typed id refuses a malformed one as invalid input (422 with the
// field named); a text id refuses it with 422 and `detail`.
TaskID typed_task_id(const HttpRequest& request);
ProjectID typed_project_id(const HttpRequest& request);
AgentMessageID typed_message_id(const HttpRequest& request);
TaskID parse_task_id_text(const HttpRequest& request, std::string_view detail = "Invalid task ID format");

// The first `count` characters of `text`, whole UTF-8 sequences only (for log lines).
std::string first_characters_of(std::string_view text, std::size_t count);

// The task as a route sees it: a transaction of the data model's task side.
TaskAndDataModelTransaction& task_transaction(DataModelTransaction& transaction);

HttpResponse get_tasks(const HttpRequest& request, const UserSession& session,
                       const CompleteServiceCollection& services, const DrovanelSettings& settings);
HttpResponse start_task(const HttpRequest& request, const UserSession& session,
                        const CompleteServiceCollection& services, const DrovanelSettings& settings,
                        ConcurrencyGroup& root_group);
HttpResponse fork_task(const HttpRequest& request, const UserSession& session,
                       const CompleteServiceCollection& services, const DrovanelSettings& settings);
HttpResponse restore_task(const HttpRequest& request, const UserSession& session,
                          const CompleteServiceCollection& services);
HttpResponse get_file(const HttpRequest& request, const UserSession& session,
                      const CompleteServiceCollection& services);
HttpResponse get_task_existence(const HttpRequest& request, const UserSession& session,
                                const CompleteServiceCollection& services);
HttpResponse delete_task(const HttpRequest& request, const UserSession& session,
                         const CompleteServiceCollection& services);
HttpResponse archive_task(const HttpRequest& request, const UserSession& session,
                          const CompleteServiceCollection& services);

}  // namespace drovanel::web

DROVANEL_DECLARE_JSON(drovanel::web::StartTaskRequest);
DROVANEL_DECLARE_JSON(drovanel::web::ForkTaskRequest);
DROVANEL_DECLARE_JSON(drovanel::web::ArchiveTaskRequest);
DROVANEL_DECLARE_JSON(drovanel::web::ReadFileRequest);
DROVANEL_DECLARE_JSON(drovanel::web::TaskStartRequestedPayload);
