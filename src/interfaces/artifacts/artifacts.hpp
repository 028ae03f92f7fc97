#pragma once

// Artifacts: JSON files in the agent's environment that summarise its work (the diff of the task
// branch, the plan, the code-check tool's suggestions, usage, logs), and the references through
// which an agent announces a new version of one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/models/score.hpp"
#include "core/models/valued_enum.hpp"
#include "interfaces/chat/content_blocks.hpp"

namespace drovanel {

// The name under which an artifact is announced, requested and stored.
enum class ArtifactType { DIFF, SUGGESTIONS, PLAN, LOGS, USAGE, NEW_CHECK_OUTPUTS, CHECKS };
BOOST_DESCRIBE_ENUM(ArtifactType, DIFF, SUGGESTIONS, PLAN, LOGS, USAGE, NEW_CHECK_OUTPUTS, CHECKS)

enum class TodoStatus { PENDING, IN_PROGRESS, COMPLETED };

template <>
struct EnumValues<TodoStatus> {
    static constexpr std::pair<TodoStatus, std::string_view> values[] = {
        {TodoStatus::PENDING, "pending"},
        {TodoStatus::IN_PROGRESS, "in_progress"},
        {TodoStatus::COMPLETED, "completed"},
    };
};

enum class TodoPriority { MEDIUM, HIGH, LOW };

template <>
struct EnumValues<TodoPriority> {
    static constexpr std::pair<TodoPriority, std::string_view> values[] = {
        {TodoPriority::MEDIUM, "medium"},
        {TodoPriority::HIGH, "high"},
        {TodoPriority::LOW, "low"},
    };
};

struct TodoItem {
    static constexpr std::string_view required_fields[] = {"id", "content", "status", "priority"};
    std::string id;
    std::string content;
    TodoStatus status = TodoStatus::PENDING;
    TodoPriority priority = TodoPriority::MEDIUM;
    bool operator==(const TodoItem&) const = default;
};
BOOST_DESCRIBE_STRUCT(TodoItem, (), (id, content, status, priority))

struct DiffArtifact {
    static constexpr std::string_view object_type = "DiffArtifact";
    std::string committed_diff;
    std::string uncommitted_diff;
    std::string complete_diff;
    bool operator==(const DiffArtifact&) const = default;
};
BOOST_DESCRIBE_STRUCT(DiffArtifact, (), (committed_diff, uncommitted_diff, complete_diff))

// The plan.
struct TodoListArtifact {
    static constexpr std::string_view object_type = "TodoListArtifact";
    static constexpr std::string_view required_fields[] = {"todos"};
    std::vector<TodoItem> todos;
    bool operator==(const TodoListArtifact&) const = default;
};
BOOST_DESCRIBE_STRUCT(TodoListArtifact, (), (todos))

struct SuggestionsArtifact {
    static constexpr std::string_view object_type = "SuggestionsArtifact";
    static constexpr std::string_view required_fields[] = {"content"};
    TelvoCLIToolContent content;
    bool operator==(const SuggestionsArtifact&) const = default;
};
BOOST_DESCRIBE_STRUCT(SuggestionsArtifact, (), (content))

struct UsageArtifact {
    static constexpr std::string_view object_type = "UsageArtifact";
    static constexpr std::string_view required_fields[] = {"cost_usd_info", "token_info"};
    double cost_usd_info = 0.0;   // US dollars
    std::int64_t token_info = 0;  // tokens
    bool operator==(const UsageArtifact&) const = default;
};
BOOST_DESCRIBE_STRUCT(UsageArtifact, (), (cost_usd_info, token_info))

struct LogsArtifact {
    static constexpr std::string_view object_type = "LogsArtifact";
    static constexpr std::string_view required_fields[] = {"logs"};
    std::vector<std::string> logs;
    bool operator==(const LogsArtifact&) const = default;
};
BOOST_DESCRIBE_STRUCT(LogsArtifact, (), (logs))

// The content of an artifact file, read by its object_type.
using ArtifactUnion =
    std::variant<DiffArtifact, TodoListArtifact, SuggestionsArtifact, UsageArtifact, LogsArtifact>;

// Where an artifact can be read. Never one of its own: FileAgentArtifact is the one kind there is.
struct AgentArtifact {
    static constexpr std::string_view required_fields[] = {"name", "url"};
    std::string name;
    std::string url;
    std::optional<Probability> success;  // nothing sets it at present
    bool operator==(const AgentArtifact&) const = default;
};
BOOST_DESCRIBE_STRUCT(AgentArtifact, (), (name, url, success))

// An artifact file in the agent's environment: `url` is "file://" and the file's absolute path, which
// lies inside an artifacts folder ("/telvo_addons/artifacts/DIFF-...").
struct FileAgentArtifact : AgentArtifact {
    static constexpr std::string_view object_type = "FileAgentArtifact";

    void validate() const;
    bool operator==(const FileAgentArtifact&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileAgentArtifact, (AgentArtifact), ())

// The folder every artifact file lies in, at any depth of the environment.
inline constexpr std::string_view kArtifactsFolderName = "artifacts";

// The file path of an artifact URL: "file://" with no host, an absolute path without "." or ".."
// segments, inside a folder named `kArtifactsFolderName`. Absent for any other text.
std::optional<std::string> artifact_file_path(std::string_view url);

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::ArtifactUnion);
DROVANEL_DECLARE_JSON(drovanel::FileAgentArtifact);
