#pragma once

// Where the checks of a task keep their data, and what a check command prints. The data lives in
// the checks volume, which every environment of the task sees at /agent/data and which outlives
// them; the controller reads it back after a restart.
//
//   <root>/<task id>/checks/<user message id>/             checks.json, conversation.jsonl, run.txt
//   <root>/<task id>/checks/<user message id>/<check>/<run id>/
//       check.json command snapshot_id stdout stderr combined_logs exit_code finished_reason
//       outputs.jsonl (older runs: suggestions) output/

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analytics/consent.hpp"
#include "core/ids/object_ids.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "interfaces/checks/check.hpp"
#include "interfaces/code_check/check_outputs.hpp"

namespace drovanel {

// The line after which every line of a check's standard output is one check output.
inline constexpr std::string_view kCheckOutputProtocolMarker = "TELVO_OUTPUT_PROTOCOL_V0.0.1";
inline constexpr std::string_view kLegacyCheckOutputProtocolMarker = "TELVO_SUGGESTIONS_PROTOCOL_V0.0.1";

// Files of a message folder and of a run folder.
inline constexpr std::string_view kChecksDefinitionsFile = "checks.json";
inline constexpr std::string_view kConversationFile = "conversation.jsonl";
inline constexpr std::string_view kRunPendingFile = "run.txt";
inline constexpr std::string_view kCheckFile = "check.json";
inline constexpr std::string_view kOutputsFile = "outputs.jsonl";
inline constexpr std::string_view kLegacyOutputsFile = "suggestions";

// One run of one check for one turn.
struct CheckRunOutputLocation {
    std::string root_data_path;
    TaskID task_id;
    AgentMessageID user_message_id;  // the chat message that began the turn
    RunID run_id;
    std::string check_name;

    std::string message_folder() const;
    std::string check_folder() const;
    std::string run_folder() const;

    // The location whose run folder `path` is. ValueError when the path has fewer than five parts
    // or no "checks" in the fourth-to-last one; the ids' own validation for a malformed id.
    static CheckRunOutputLocation build_from_folder(std::string_view path);

    bool operator==(const CheckRunOutputLocation&) const = default;
};

struct InfoFromDrovanelForChecks {
    TaskID task_id;
    ProjectID project_id;
    std::string source_branch;  // the branch the task started from
};

struct CheckStartedPayload {
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("check_name", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("run_id", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("user_message_id", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("trigger", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("is_forked", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("command", analytics::ConsentLevel::PRODUCT_ANALYTICS),
    };
    std::optional<std::string> check_name;
    std::optional<std::string> run_id;
    std::optional<std::string> user_message_id;
    std::optional<CheckTrigger> trigger;
    std::optional<bool> is_forked;
    std::optional<std::string> command;
    bool operator==(const CheckStartedPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(CheckStartedPayload, (),
                      (check_name, run_id, user_message_id, trigger, is_forked, command))
DROVANEL_POSTHOG_PAYLOAD(CheckStartedPayload);

// A suggestion the product makes about checks: a new id, confidence 1.0, no original issues.
Suggestion make_check_suggestion(std::string title, std::string description, double severity,
                                 std::vector<SuggestionActionTypes> actions = {});

// One line of a check's output after the marker: a check output, or absent for anything else.
std::optional<CheckOutputTypes> parse_check_output(std::string_view line);

}  // namespace drovanel
