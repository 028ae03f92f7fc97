#pragma once

// What the code-check tool returns: a list of action outputs, each naming the command that ran, its
// structured outputs and what the user is shown.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "interfaces/code_check/check_outputs.hpp"
#include "interfaces/code_check/issues.hpp"

namespace drovanel {

struct RetrieveOutput {
    static constexpr std::string_view object_type = "RetrieveOutput";
    static constexpr std::string_view required_fields[] = {"files"};
    std::vector<std::string> files;
    bool operator==(const RetrieveOutput&) const = default;
};
BOOST_DESCRIBE_STRUCT(RetrieveOutput, (), (files))

using ActionOutputUnion = std::variant<VerificationEvidence, VerificationScore, Suggestion, CheckFailedIssue,
                                       IdentifiedIssue, RetrieveOutput>;

// Whether the output is one a check reports (a suggestion, evidence or a score).
bool is_check_output(const ActionOutputUnion& output);

struct ErroredOutput {
    static constexpr std::string_view object_type = "ErroredOutput";
    static constexpr std::string_view required_fields[] = {"error_message"};
    std::string error_message;
    bool operator==(const ErroredOutput&) const = default;
};
BOOST_DESCRIBE_STRUCT(ErroredOutput, (), (error_message))

struct CommandTextOutput {
    static constexpr std::string_view object_type = "CommandTextOutput";
    static constexpr std::string_view required_fields[] = {"output"};
    std::string output;
    bool operator==(const CommandTextOutput&) const = default;
};
BOOST_DESCRIBE_STRUCT(CommandTextOutput, (), (output))

using UserDisplayOutputUnion = std::variant<ErroredOutput, CommandTextOutput>;

struct ActionOutput {
    static constexpr std::string_view required_fields[] = {"command", "outputs", "user_display"};
    std::string command;
    std::vector<ActionOutputUnion> outputs;
    UserDisplayOutputUnion user_display;
    bool operator==(const ActionOutput&) const = default;
};
BOOST_DESCRIBE_STRUCT(ActionOutput, (), (command, outputs, user_display))

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::ActionOutputUnion);
DROVANEL_DECLARE_JSON(drovanel::UserDisplayOutputUnion);
DROVANEL_DECLARE_JSON(drovanel::ActionOutput);
