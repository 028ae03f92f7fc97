#include "interfaces/code_check/issues.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"

namespace drovanel::issues_test {

TEST(LineRange, BuildFromSubstring) {
    struct Row {
        const char* name;
        std::string_view text;
        std::string_view substring;
        std::vector<LineRange> expected;
    };
    const std::vector<Row> rows = {
        {"on lines 0 and 2", "ab\ncd\nab\n", "ab", {{0, 0}, {2, 2}}},
        {"twice on one line gives one range", "x\nab ab\n", "ab", {{1, 1}}},
        {"across a line break", "a\nb\nc", "b\nc", {{1, 2}}},
        {"after a multi-line occurrence", "ab\nab\nxx ab\n", "b\nab", {{0, 1}}},
        {"later line counts continue after a match", "ab\nab\n\nab", "ab\n", {{0, 1}, {1, 2}}},
        {"not found", "abc", "z", {}},
        {"empty text", "", "a", {}},
        // Would be found at the same place forever.
        {"empty substring", "abc\ndef", "", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(LineRange::build_from_substring(row.text, row.substring), row.expected);
    }
}

TEST(LineRange, OrdersByStartThenEnd) {
    EXPECT_LT((LineRange{1, 5}), (LineRange{2, 0}));
    EXPECT_LT((LineRange{1, 2}), (LineRange{1, 3}));
    EXPECT_EQ((LineRange{1, 2}), (LineRange{1, 2}));
}

TEST(Issue, EqualByKeyAloneAndSummarisedOnOneLine) {
    const IssueKey key{.command = "verify", .identifier = "missing-test"};
    CheckFailedIssue failed;
    failed.key = key;
    failed.severity = IssueSeverityLevel::CRITICAL;
    failed.error_message = "timed out";
    IdentifiedIssue identified;
    identified.key = key;
    identified.severity = IssueSeverityLevel::NIT;
    identified.message = "it's untested";
    identified.description = "no test covers the retry";
    EXPECT_TRUE(failed.is_equal(identified));
    identified.key.identifier = "other";
    EXPECT_FALSE(failed.is_equal(identified));

    EXPECT_EQ(failed.summary_line(), "CRITICAL: verify/missing-test");
    EXPECT_EQ(identified.summary_line(), R"(NIT: verify/other message="it's untested")");
    identified.issue_location = "src/a.py:3";
    EXPECT_EQ(identified.summary_line(), R"(NIT: verify/other message="it's untested" (src/a.py:3))");
}

TEST(IdentifiedVerifyIssue, AbsentIdIsFreshAndExplicitNullStaysNull) {
    const std::string body =
        R"("code": "logic_error", "description": "off by one", "severity_score": {"raw": 3, "normalized": 0.5})";
    const auto first = model_load_json<IdentifiedVerifyIssue>("{" + body + "}");
    const auto second = model_load_json<IdentifiedVerifyIssue>("{" + body + "}");
    ASSERT_TRUE(first.issue_id && second.issue_id);
    EXPECT_THAT(*first.issue_id, ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_NE(*first.issue_id, *second.issue_id);

    const auto null_id = model_load_json<IdentifiedVerifyIssue>(R"({"issue_id": null, )" + body + "}");
    EXPECT_EQ(null_id.issue_id, std::nullopt);
    EXPECT_EQ(model_load_json<IdentifiedVerifyIssue>(model_dump_json(null_id)).issue_id, std::nullopt);
    EXPECT_EQ(model_load_json<IdentifiedVerifyIssue>(model_dump_json(first)), first);
    EXPECT_TRUE(null_id.is_fixable);
    EXPECT_TRUE(null_id.location.empty());
}

TEST(IdentifiedVerifyIssue, CodesDecodeByTheirValueIncludingTheDeprecatedOne) {
    struct Row {
        const char* code;
        std::optional<IssueCode> expected;
    };
    const std::vector<Row> rows = {
        {"logic_error", IssueCode::LOGIC_ERROR},
        {"conversation_history_issue_identifier", std::nullopt},
        {"llm_artifacts_left_in_code", IssueCode::DEPRECATED_LLM_ARTIFACTS_LEFT_IN_CODE},
        {"LOGIC_ERROR", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        const std::string text = fmt::format(
            R"({{"code": "{}", "description": "d", "severity_score": {{"raw": 1, "normalized": 0.1}}}})",
            row.code);
        if (row.expected) {
            EXPECT_EQ(model_load_json<IdentifiedVerifyIssue>(text).code, *row.expected);
        } else {
            EXPECT_THROW((void)model_load_json<IdentifiedVerifyIssue>(text), ValidationError);
        }
    }
}

TEST(IssueUnion, DecodedByObjectType) {
    const auto issue = model_load_json<IssueUnion>(
        R"({"object_type": "CheckFailedIssue", "key": {"command": "c", "identifier": "i"}, "severity": "ERROR",
            "error_message": "boom"})");
    ASSERT_TRUE(std::holds_alternative<CheckFailedIssue>(issue));
    EXPECT_EQ(std::get<CheckFailedIssue>(issue).raw, std::nullopt);
    EXPECT_THROW((void)model_load_json<IssueUnion>(R"({"object_type": "Issue"})"), ValidationError);
}

TEST(IssueIdentificationDebugInfo, MetadataTypeTakesEitherClassNameAndOneIssueId) {
    const auto info = model_load_json<IssueIdentificationDebugInfo>(
        R"({"llm_responses": [{"metadata": {"issue_ids": ["abc"], "agentic_phase": "collation"},
            "raw_response": ["r"], "config": {"type": "IssueIdentificationLLMResponseConfig"}}]})");
    const LLMResponse& response = info.llm_responses.at(0);
    EXPECT_EQ(response.metadata.type, LLMResponseMetadataType::METADATA);
    EXPECT_EQ(response.metadata.issue_ids, std::tuple<IssueID>("abc"));
    EXPECT_EQ(response.metadata.agentic_phase, AgenticPhase::COLLATION);
    EXPECT_EQ(response.config->type, LLMResponseMetadataType::CONFIG);
    EXPECT_THROW((void)model_load_json<IssueIdentificationDebugInfo>(
                     R"({"llm_responses": [{"metadata": {"issue_ids": ["a", "b"]}, "raw_response": []}]})"),
                 ValidationError);
}

}  // namespace drovanel::issues_test
