#pragma once

// The issue records of the maker's code-check tool: what its checks report, and the records of its
// issue identification that a suggestion carries as its original issues.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/models/valued_enum.hpp"

namespace drovanel {

enum class IssueSeverityLevel { CRITICAL, ERROR, WARNING, NIT };
BOOST_DESCRIBE_ENUM(IssueSeverityLevel, CRITICAL, ERROR, WARNING, NIT)

struct IssueKey {
    static constexpr std::string_view required_fields[] = {"command", "identifier"};
    std::string command;
    std::string identifier;
    bool operator==(const IssueKey&) const = default;
};
BOOST_DESCRIBE_STRUCT(IssueKey, (), (command, identifier))

// Base of the issues a check reports; never one of its own.
struct Issue {
    IssueKey key;
    IssueSeverityLevel severity = IssueSeverityLevel::ERROR;

    // The same issue when the keys are; severity and the rest do not count.
    bool is_equal(const Issue& other) const { return key == other.key; }
    // "ERROR: command/identifier"
    std::string summary_line() const;
    bool operator==(const Issue&) const = default;
};
BOOST_DESCRIBE_STRUCT(Issue, (), (key, severity))

// The check could not run to a verdict.
struct CheckFailedIssue : Issue {
    static constexpr std::string_view object_type = "CheckFailedIssue";
    static constexpr std::string_view required_fields[] = {"key", "severity", "error_message"};
    std::string error_message;
    std::optional<std::string> raw;
    bool operator==(const CheckFailedIssue&) const = default;
};
BOOST_DESCRIBE_STRUCT(CheckFailedIssue, (Issue), (error_message, raw))

struct IdentifiedIssue : Issue {
    static constexpr std::string_view object_type = "IdentifiedIssue";
    static constexpr std::string_view required_fields[] = {"key", "severity", "message", "description"};
    std::optional<std::string> issue_location;
    std::string message;
    std::string description;

    // The base's line, then " message=" and the quoted message, then " (location)" when there is one.
    std::string summary_line() const;
    bool operator==(const IdentifiedIssue&) const = default;
};
BOOST_DESCRIBE_STRUCT(IdentifiedIssue, (Issue), (issue_location, message, description))

using IssueUnion = std::variant<CheckFailedIssue, IdentifiedIssue>;

enum class IssueCode {
    INCORRECT_FUNCTION_IMPLEMENTATION,
    INEFFICIENT_CODE,
    BAD_NAMING,
    POOR_DOCSTRING,
    RACE_CONDITION,
    HARDCODED_SECRET,
    DUPLICATE_CODE,
    UNUSED_CODE,
    COMMIT_MESSAGE_MISMATCH,
    INCOMPLETE_INTEGRATION_WITH_EXISTING_CODE,
    DOCUMENTATION_IMPLEMENTATION_MISMATCH,
    USER_REQUEST_ARTIFACTS_LEFT_IN_CODE,
    POOR_NAMING,
    REPETITIVE_OR_DUPLICATE_CODE,
    REFACTORING_NEEDED,
    TEST_COVERAGE,
    RESOURCE_LEAKAGE,
    DEPENDENCY_MANAGEMENT,
    INSECURE_CODE,
    CORRECTNESS_SYNTAX_ISSUES,
    FAILS_SILENTLY,
    INSTRUCTION_FILE_DISOBEYED,
    LOGIC_ERROR,
    RUNTIME_ERROR_RISK,
    INCORRECT_ALGORITHM,
    ERROR_HANDLING_MISSING,
    ASYNC_CORRECTNESS,
    TYPE_SAFETY_VIOLATION,
    MISLEADING_BEHAVIOR,
    INSTRUCTION_TO_SAVE,
    MISMATCHED_CODE_PATTERNS,
    SUGGESTED_IMPROVEMENT,
    MISCELLANEOUS,
    // No longer reported; kept so that stored issues still decode.
    DEPRECATED_LLM_ARTIFACTS_LEFT_IN_CODE,
};

template <>
struct EnumValues<IssueCode> {
    static constexpr std::pair<IssueCode, std::string_view> values[] = {
        {IssueCode::INCORRECT_FUNCTION_IMPLEMENTATION, "incorrect_function_implementation"},
        {IssueCode::INEFFICIENT_CODE, "inefficient_code"},
        {IssueCode::BAD_NAMING, "bad_naming"},
        {IssueCode::POOR_DOCSTRING, "poor_docstring"},
        {IssueCode::RACE_CONDITION, "race_condition"},
        {IssueCode::HARDCODED_SECRET, "hardcoded_secret"},
        {IssueCode::DUPLICATE_CODE, "duplicate_code"},
        {IssueCode::UNUSED_CODE, "unused_code"},
        {IssueCode::COMMIT_MESSAGE_MISMATCH, "commit_message_mismatch"},
        {IssueCode::INCOMPLETE_INTEGRATION_WITH_EXISTING_CODE, "incomplete_integration_with_existing_code"},
        {IssueCode::DOCUMENTATION_IMPLEMENTATION_MISMATCH, "documentation_implementation_mismatch"},
        {IssueCode::USER_REQUEST_ARTIFACTS_LEFT_IN_CODE, "user_request_artifacts_left_in_code"},
        {IssueCode::POOR_NAMING, "poor_naming"},
        {IssueCode::REPETITIVE_OR_DUPLICATE_CODE, "repetitive_or_duplicate_code"},
        {IssueCode::REFACTORING_NEEDED, "refactoring_needed"},
        {IssueCode::TEST_COVERAGE, "test_coverage"},
        {IssueCode::RESOURCE_LEAKAGE, "resource_leakage"},
        {IssueCode::DEPENDENCY_MANAGEMENT, "dependency_management"},
        {IssueCode::INSECURE_CODE, "insecure_code"},
        {IssueCode::CORRECTNESS_SYNTAX_ISSUES, "correctness_syntax_issues"},
        {IssueCode::FAILS_SILENTLY, "fails_silently"},
        {IssueCode::INSTRUCTION_FILE_DISOBEYED, "instruction_file_disobeyed"},
        {IssueCode::LOGIC_ERROR, "logic_error"},
        {IssueCode::RUNTIME_ERROR_RISK, "runtime_error_risk"},
        {IssueCode::INCORRECT_ALGORITHM, "incorrect_algorithm"},
        {IssueCode::ERROR_HANDLING_MISSING, "error_handling_missing"},
        {IssueCode::ASYNC_CORRECTNESS, "async_correctness"},
        {IssueCode::TYPE_SAFETY_VIOLATION, "type_safety_violation"},
        {IssueCode::MISLEADING_BEHAVIOR, "misleading_behavior"},
        {IssueCode::INSTRUCTION_TO_SAVE, "instruction_to_save"},
        {IssueCode::MISMATCHED_CODE_PATTERNS, "mismatched_code_patterns"},
        {IssueCode::SUGGESTED_IMPROVEMENT, "suggested_improvement"},
        {IssueCode::MISCELLANEOUS, "miscellaneous"},
        {IssueCode::DEPRECATED_LLM_ARTIFACTS_LEFT_IN_CODE, "llm_artifacts_left_in_code"},
    };
};

enum class AgenticPhase { ISSUE_IDENTIFICATION, COLLATION, FILTRATION, DEDUPLICATION };

template <>
struct EnumValues<AgenticPhase> {
    static constexpr std::pair<AgenticPhase, std::string_view> values[] = {
        {AgenticPhase::ISSUE_IDENTIFICATION, "issue_identification"},
        {AgenticPhase::COLLATION, "collation"},
        {AgenticPhase::FILTRATION, "filtration"},
        {AgenticPhase::DEDUPLICATION, "deduplication"},
    };
};

enum class IssueIdentifierType {
    BATCHED_COMMIT_CHECK,
    CORRECTNESS_COMMIT_CLASSIFIER,
    AGENTIC_ISSUE_IDENTIFIER,
    CONVERSATION_HISTORY_IDENTIFIER,
};

template <>
struct EnumValues<IssueIdentifierType> {
    static constexpr std::pair<IssueIdentifierType, std::string_view> values[] = {
        {IssueIdentifierType::BATCHED_COMMIT_CHECK, "batched_commit_check"},
        {IssueIdentifierType::CORRECTNESS_COMMIT_CLASSIFIER, "correctness_commit_classifier"},
        {IssueIdentifierType::AGENTIC_ISSUE_IDENTIFIER, "agentic_issue_identifier"},
        {IssueIdentifierType::CONVERSATION_HISTORY_IDENTIFIER, "conversation_history_issue_identifier"},
    };
};

// Lower and upper bound of each confidence band, in order.
inline constexpr std::pair<double, double> CONFIDENCE_CERTAINLY_FINE{0.0, 0.2};
inline constexpr std::pair<double, double> CONFIDENCE_RATHER_FINE{0.2, 0.4};
inline constexpr std::pair<double, double> CONFIDENCE_NOT_SURE{0.4, 0.6};
inline constexpr std::pair<double, double> CONFIDENCE_RATHER_PROBLEMATIC{0.6, 0.8};
inline constexpr std::pair<double, double> CONFIDENCE_CERTAINLY_PROBLEMATIC{0.8, 1.0};

// Issue identifiers are plain texts.
using IssueID = std::string;

struct IssueLocation {
    static constexpr std::string_view required_fields[] = {"line_start", "line_end"};
    std::int64_t line_start = 0;
    std::int64_t line_end = 0;
    std::optional<std::string> filename;
    std::optional<std::string> scope;
    bool operator==(const IssueLocation&) const = default;
};
BOOST_DESCRIBE_STRUCT(IssueLocation, (), (line_start, line_end, filename, scope))

struct SeverityScore {
    static constexpr std::string_view required_fields[] = {"raw", "normalized"};
    double raw = 0.0;         // as the model gave it
    double normalized = 0.0;  // 0 to 1 spans the severity levels
    bool operator==(const SeverityScore&) const = default;
};
BOOST_DESCRIBE_STRUCT(SeverityScore, (), (raw, normalized))

struct ConfidenceScore {
    static constexpr std::string_view required_fields[] = {"raw", "normalized"};
    double raw = 0.0;
    double normalized = 0.0;  // 0 to 1 spans the confidence bands
    bool operator==(const ConfidenceScore&) const = default;
};
BOOST_DESCRIBE_STRUCT(ConfidenceScore, (), (raw, normalized))

// A fresh random issue id: 32 lower-case hexadecimal digits.
std::optional<IssueID> new_issue_id();

struct IdentifiedVerifyIssue {
    static constexpr std::string_view required_fields[] = {"code", "description", "severity_score"};
    // Absent in the input: a fresh id; an explicit null stays null.
    std::optional<IssueID> issue_id = new_issue_id();
    IssueCode code = IssueCode::MISCELLANEOUS;
    std::string description;
    SeverityScore severity_score;
    std::vector<IssueLocation> location;
    std::optional<ConfidenceScore> confidence_score;
    std::optional<std::string> fix;
    std::optional<std::string> violating_instruction;
    std::optional<IssueLocation> violating_instruction_location;
    bool is_fixable = true;
    bool operator==(const IdentifiedVerifyIssue&) const = default;
};
BOOST_DESCRIBE_STRUCT(IdentifiedVerifyIssue, (),
                      (issue_id, code, description, severity_score, location, confidence_score, fix,
                       violating_instruction, violating_instruction_location, is_fixable))

// Lines `start` to `end`, both included, counted from 0.
struct LineRange {
    static constexpr std::string_view required_fields[] = {"start", "end"};
    std::int64_t start = 0;
    std::int64_t end = 0;

    // The spans of the occurrences of `substring` (searches do not overlap), sorted, one range per
    // span. An empty substring occurs nowhere: it gives no ranges.
    static std::vector<LineRange> build_from_substring(std::string_view file_contents,
                                                       std::string_view substring);

    auto operator<=>(const LineRange&) const = default;
};
BOOST_DESCRIBE_STRUCT(LineRange, (), (start, end))

struct InvocationInfo {
    std::optional<std::int64_t> input_tokens;
    std::optional<std::int64_t> cache_creation_input_tokens;
    std::optional<std::int64_t> cache_read_input_tokens;
    std::optional<std::int64_t> total_input_tokens;
    std::optional<std::int64_t> output_tokens;
    std::optional<double> duration_ms;
    std::optional<double> cost;
    std::optional<std::int64_t> num_turns;
    bool operator==(const InvocationInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(InvocationInfo, (),
                      (input_tokens, cache_creation_input_tokens, cache_read_input_tokens, total_input_tokens,
                       output_tokens, duration_ms, cost, num_turns))

// The `type` of response metadata: its class name, or the older name it was stored under.
enum class LLMResponseMetadataType { METADATA, CONFIG };

template <>
struct EnumValues<LLMResponseMetadataType> {
    static constexpr std::pair<LLMResponseMetadataType, std::string_view> values[] = {
        {LLMResponseMetadataType::METADATA, "IssueIdentificationLLMResponseMetadata"},
        {LLMResponseMetadataType::CONFIG, "IssueIdentificationLLMResponseConfig"},
    };
};

struct IssueIdentificationLLMResponseMetadata {
    LLMResponseMetadataType type = LLMResponseMetadataType::METADATA;
    std::optional<AgenticPhase> agentic_phase;
    std::optional<IssueCode> issue_type;
    std::optional<std::string> identifier_name;
    std::optional<std::tuple<IssueID>> issue_ids;
    bool operator==(const IssueIdentificationLLMResponseMetadata&) const = default;
};
BOOST_DESCRIBE_STRUCT(IssueIdentificationLLMResponseMetadata, (),
                      (type, agentic_phase, issue_type, identifier_name, issue_ids))

struct LLMResponse {
    static constexpr std::string_view required_fields[] = {"metadata", "raw_response"};
    IssueIdentificationLLMResponseMetadata metadata;
    std::vector<std::string> raw_response;
    std::optional<InvocationInfo> invocation_info;
    // Only in old data.
    std::optional<IssueIdentificationLLMResponseMetadata> config;
    bool operator==(const LLMResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(LLMResponse, (), (metadata, raw_response, invocation_info, config))

struct IssueIdentificationDebugInfo {
    static constexpr std::string_view required_fields[] = {"llm_responses"};
    std::vector<LLMResponse> llm_responses;
    bool operator==(const IssueIdentificationDebugInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(IssueIdentificationDebugInfo, (), (llm_responses))

struct IssueIdentifierResult {
    static constexpr std::string_view required_fields[] = {"issue"};
    IdentifiedVerifyIssue issue;
    bool passes_filtration = true;
    bool operator==(const IssueIdentifierResult&) const = default;
};
BOOST_DESCRIBE_STRUCT(IssueIdentifierResult, (), (issue, passes_filtration))

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::IssueUnion);
DROVANEL_DECLARE_JSON(drovanel::IdentifiedVerifyIssue);
DROVANEL_DECLARE_JSON(drovanel::LineRange);
DROVANEL_DECLARE_JSON(drovanel::IssueIdentificationDebugInfo);
DROVANEL_DECLARE_JSON(drovanel::IssueIdentifierResult);
