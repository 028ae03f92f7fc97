#pragma once

// The records the database keeps: per-user settings, projects, tasks, the saved messages of a
// task's conversation and user notifications. Each version of a record is stored; a change is an
// edited copy (`evolve`) stored again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/mp11.hpp>

#include "core/analytics/consent.hpp"
#include "core/ids/external_ids.hpp"
#include "core/ids/object_ids.hpp"
#include "core/models/json_fwd.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "database/models/task_inputs.hpp"
#include "database/schema/database_model.hpp"
#include "interfaces/agents/agent_config.hpp"
#include "interfaces/messages/message_source.hpp"
#include "interfaces/messages/message_unions.hpp"

namespace drovanel {

enum class ProductLoggingPermissionLevel { NONE, OPEN_SOURCE, ALL };
BOOST_DESCRIBE_ENUM(ProductLoggingPermissionLevel, NONE, OPEN_SOURCE, ALL)

// Least to most urgent.
enum class NotificationImportance {
    PASSIVE,         // can be read at leisure
    ACTIVE,          // worth knowing when it arrives
    TIME_SENSITIVE,  // needs the user's attention now
    CRITICAL,        // urgent and rare
};
BOOST_DESCRIBE_ENUM(NotificationImportance, PASSIVE, ACTIVE, TIME_SENSITIVE, CRITICAL)

// A message of one union of the message family (MessageOf<PersistentMessageTypes>): an AnyMessage
// whose JSON is decoded through that union only, so a tag outside it never loads.
template <class Union>
class MessageOf : public AnyMessage {
  public:
    using MessageUnion = Union;

    template <class T>
    requires boost::mp11::mp_contains<typename Union::Members, T>::value MessageOf(
        T value)  // NOLINT(google-explicit-constructor): a member is a value of the union
        : AnyMessage(std::move(value)) {}

    // ValidationError when the message is not a member of the union.
    static MessageOf from_message(AnyMessage message) {
        if (!is_member_of<Union>(message)) {
            throw ValidationError(
                std::string(Union::name),
                {{"", "Input tag '" + std::string(message.object_type()) +
                          "' found using 'object_type' is not a member of " + std::string(Union::name)}});
        }
        return MessageOf(std::move(message));
    }

    MessageOf() = delete;

  private:
    explicit MessageOf(AnyMessage message) : AnyMessage(std::move(message)) {}
};

struct UserSettings : DatabaseModel {
    static constexpr std::string_view required_fields[] = {"object_id", "user_reference"};
    UserSettingsID object_id;
    UserReference user_reference;  // the identity provider's user id
    bool is_usage_data_enabled = false;
    ProductLoggingPermissionLevel allowed_product_logging = ProductLoggingPermissionLevel::NONE;
    bool operator==(const UserSettings&) const = default;
};
BOOST_DESCRIBE_STRUCT(UserSettings, (DatabaseModel),
                      (object_id, user_reference, is_usage_data_enabled, allowed_product_logging))

// A container of related tasks with at most one git repository.
struct Project : DatabaseModel {
    static constexpr std::string_view required_fields[] = {"object_id", "organization_reference", "name"};
    ProjectID object_id;
    OrganizationReference organization_reference;
    std::string name;
    // The user's local repository ("file://" form for local projects).
    std::optional<std::string> user_git_repo_url;
    // The backup mirror, when one is configured.
    std::optional<std::string> our_git_repo_url;
    bool is_loggable = false;
    // Whether the repository folder is reachable now.
    bool is_path_accessible = true;
    // Soft deletion: deleted projects stay stored.
    bool is_deleted = false;
    // Offered for new tasks of the project.
    std::optional<std::string> default_system_prompt;

    // cached_repos/<project id> in the data folder: the copy of the repository baked into images.
    std::filesystem::path get_cached_repo_path() const;

    bool operator==(const Project&) const = default;
};
BOOST_DESCRIBE_STRUCT(Project, (DatabaseModel),
                      (object_id, organization_reference, name, user_git_repo_url, our_git_repo_url,
                       is_loggable, is_path_accessible, is_deleted, default_system_prompt))

// Work run by the server for one user. Tasks are restarted until they succeed or fail, so a task
// must be safe to run again from its stored state.
struct Task : DatabaseModel {
    // `parent_task_id` must be given even though it may be absent (null).
    static constexpr std::string_view required_fields[] = {"object_id",      "organization_reference",
                                                           "user_reference", "project_id",
                                                           "parent_task_id", "input_data"};
    TaskID object_id;
    OrganizationReference organization_reference;
    UserReference user_reference;  // who created the task
    ProjectID project_id;
    std::optional<TaskID> parent_task_id;  // absent for top-level tasks
    TaskInputTypes input_data;
    std::optional<double> max_seconds;  // time budget; absent means no deadline
    std::optional<TaskStateTypes> current_state;
    TaskState outcome = TaskState::QUEUED;
    std::optional<SerializedException> error;  // the failure of a failed task
    bool is_archived = false;
    bool is_archiving = false;  // requested, not yet finished by the runner
    bool is_deleted = false;    // soft deletion
    bool is_deleting = false;   // requested, not yet finished by the runner
    bool operator==(const Task&) const = default;
};
BOOST_DESCRIBE_STRUCT(Task, (DatabaseModel),
                      (object_id, organization_reference, user_reference, project_id, parent_task_id,
                       input_data, max_seconds, current_state, outcome, error, is_archived, is_archiving,
                       is_deleted, is_deleting))

using StoredMessage = MessageOf<PersistentMessageTypes>;

// One message of a task's conversation, as stored. Its id, source and partial mark are the
// message's own (validate() refuses a record where they differ).
struct SavedAgentMessage : DatabaseModel {
    static constexpr std::string_view required_fields[] = {"object_id", "task_id", "message", "source",
                                                           "is_partial"};
    AgentMessageID object_id;
    TaskID task_id;
    StoredMessage message = placeholder_message();
    AgentMessageSource source = AgentMessageSource::USER;
    bool is_partial = false;

    // The record of a persistent message of `task_id`, stamped now.
    static SavedAgentMessage build(const StoredMessage& message, const TaskID& task_id);

    void validate() const;
    bool operator==(const SavedAgentMessage&) const = default;

  private:
    // What a record holds before the codec fills it.
    static StoredMessage placeholder_message();
};
BOOST_DESCRIBE_STRUCT(SavedAgentMessage, (DatabaseModel), (object_id, task_id, message, source, is_partial))

// A message to a user.
struct Notification : DatabaseModel {
    static constexpr std::string_view required_fields[] = {"object_id", "user_reference", "message"};
    NotificationID object_id;
    UserReference user_reference;
    std::string message;
    NotificationImportance importance = NotificationImportance::ACTIVE;
    std::optional<TaskID> task_id;
    std::optional<std::string> url;
    bool operator==(const Notification&) const = default;
};
BOOST_DESCRIBE_STRUCT(Notification, (DatabaseModel),
                      (object_id, user_reference, message, importance, task_id, url))

// The user's request to fix an issue a check reported (an analytics payload).
struct FixRequest {
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("object_id", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("description", analytics::ConsentLevel::LLM_LOGS, "what to fix"),
        analytics::with_consent("project_id", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("task_id", analytics::ConsentLevel::PRODUCT_ANALYTICS),
    };
    static constexpr std::string_view required_fields[] = {"object_id", "description", "project_id",
                                                           "task_id"};
    FixID object_id;
    std::string description;
    ProjectID project_id;
    TaskID task_id;
    bool operator==(const FixRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(FixRequest, (), (object_id, description, project_id, task_id))

namespace json {

template <class Union>
struct Traits<MessageOf<Union>> {
    static Json dump(const MessageOf<Union>& value, const DumpOptions& options) {
        return value.dump(options);
    }
    static void write(TextWriter& out, const MessageOf<Union>& value, const DumpOptions& options) {
        value.write(out, options);
    }
    static MessageOf<Union> load(const Json& json, LoadContext& context);
    static std::optional<MessageOf<Union>> load_fast(const FastValue& value);
};

}  // namespace json
}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::UserSettings);
DROVANEL_DECLARE_JSON(drovanel::Project);
DROVANEL_DECLARE_JSON(drovanel::Task);
DROVANEL_DECLARE_JSON(drovanel::SavedAgentMessage);
DROVANEL_DECLARE_JSON(drovanel::Notification);
DROVANEL_DECLARE_JSON(drovanel::FixRequest);
