#pragma once

// The other records the websocket stream carries beside the task views: a task's chat, log and
// check state (`TaskUpdate`), the state of a project's local repository (`LocalRepoInfo`) and what
// changed for the user (`UserUpdate`).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/settings.hpp"
#include "core/ids/object_ids.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "database/models/records.hpp"
#include "interfaces/artifacts/artifacts.hpp"
#include "interfaces/chat/content_blocks.hpp"
#include "interfaces/messages/runner_messages.hpp"
#include "services/git_repo/git_repo_types.hpp"

namespace drovanel {

// A chat message the frontend inserts after `after_message_id` instead of appending it.
struct InsertedChatMessage {
    static constexpr std::string_view required_fields[] = {"message", "after_message_id"};
    ChatMessage message;
    AgentMessageID after_message_id;
    bool operator==(const InsertedChatMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(InsertedChatMessage, (), (message, after_message_id))

using CheckUpdateMessageTypes =
    std::variant<ChecksDefinedRunnerMessage, CheckLaunchedRunnerMessage, CheckFinishedRunnerMessage>;

// The chat, log and check state of one task as the stream sends it.
struct TaskUpdate {
    static constexpr std::string_view required_fields[] = {"task_id",
                                                           "chat_messages",
                                                           "updated_artifacts",
                                                           "in_progress_chat_message",
                                                           "queued_chat_messages",
                                                           "finished_request_ids",
                                                           "logs",
                                                           "in_progress_user_message_id",
                                                           "check_update_messages",
                                                           "new_check_output_messages"};
    TaskID task_id;
    std::vector<ChatMessage> chat_messages;
    std::vector<ArtifactType> updated_artifacts;
    std::optional<ChatMessage> in_progress_chat_message;
    std::vector<ChatMessage> queued_chat_messages;
    std::vector<RequestID> finished_request_ids;
    std::vector<std::string> logs;
    std::optional<AgentMessageID> in_progress_user_message_id;
    std::vector<CheckUpdateMessageTypes> check_update_messages;
    std::vector<CheckOutputRunnerMessage> new_check_output_messages;
    std::vector<InsertedChatMessage> inserted_messages;
    std::map<std::string, std::string> feedback_by_message_id;  // message id → feedback type
    bool operator==(const TaskUpdate&) const = default;
};
BOOST_DESCRIBE_STRUCT(TaskUpdate, (),
                      (task_id, chat_messages, updated_artifacts, in_progress_chat_message,
                       queued_chat_messages, finished_request_ids, logs, in_progress_user_message_id,
                       check_update_messages, new_check_output_messages, inserted_messages,
                       feedback_by_message_id))

// The state of one project's local repository; the status is written with its derived fields.
struct LocalRepoInfo {
    static constexpr std::string_view required_fields[] = {"status", "current_branch", "project_id"};
    GitRepoStatus status;
    std::string current_branch;
    ProjectID project_id;
    bool operator==(const LocalRepoInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalRepoInfo, (), (status, current_branch, project_id))

// What changed for the user. The server settings are written under their own upper-case names
// (TESTING as a nested object) whatever the key style, without the secret-bearing settings
// SESSION_TOKEN, GITLAB_DEFAULT_TOKEN and AUTHENTIK_CLIENT_ID, and with any password in
// DATABASE_URL masked.
struct UserUpdate {
    std::optional<UserSettings> user_settings;
    std::vector<Project> projects;
    std::optional<DrovanelSettings> settings;
    std::vector<Notification> notifications;
    bool operator==(const UserUpdate&) const = default;
};
BOOST_DESCRIBE_STRUCT(UserUpdate, (), (user_settings, projects, settings, notifications))

// The settings as the stream writes them.
json::Json dump_streamed_settings(const DrovanelSettings& settings);

namespace json {
template <>
struct Traits<UserUpdate> {
    static Json dump(const UserUpdate& value, const DumpOptions& options);
    static UserUpdate load(const Json& json, LoadContext& context);
};
}  // namespace json

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::InsertedChatMessage);
DROVANEL_DECLARE_JSON(drovanel::TaskUpdate);
DROVANEL_DECLARE_JSON(drovanel::LocalRepoInfo);
DROVANEL_DECLARE_JSON(drovanel::UserUpdate);
