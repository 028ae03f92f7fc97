#include "interfaces/code_check/check_outputs.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "interfaces/code_check/action_outputs.hpp"

namespace drovanel::check_outputs_test {

TEST(VisitLinkSuggestionAction, TakesOnlyHttpAndHttpsUrls) {
    struct Row {
        const char* url;
        bool is_accepted;
    };
    const std::vector<Row> rows = {
        {"https://docs.python.org/3/library/asyncio.html#tasks", true},
        {"http://localhost:8080/report?id=3", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"javascript:alert(document.cookie)", false},
        {"data:text/html,<script>alert(1)</script>", false},
        {"file:///etc/passwd", false},
        {"vbscript:msgbox", false},
        {"ftp://example.com/a", false},
        {"//example.com/no-scheme", false},
        {"/relative/path", false},
        {"http://", false},
        {"https://exa mple.com", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        const std::string text =
            fmt::format(R"({{"object_type": "VisitLinkSuggestionAction", "url": {}, "link_text": "docs"}})",
                        json::Json(row.url).dump());
        try {
            const auto action = model_load_json<SuggestionActionTypes>(text);
            EXPECT_TRUE(row.is_accepted);
            EXPECT_EQ(std::get<VisitLinkSuggestionAction>(action).url, row.url);
        } catch (const ValidationError& error) {
            EXPECT_FALSE(row.is_accepted);
            ASSERT_EQ(error.issues().size(), 1u);
            EXPECT_EQ(error.issues().front().location, "url");
        }
    }
}

TEST(Suggestion, DecodedWithoutIdGetsAFreshOne) {
    const std::string text =
        R"({"title": "Add a test", "severity_score": 0.4, "confidence_score": 0.9, "actions": [
            {"objectType": "UseSuggestionAction", "content": "Please add a test", "priorityRank": 2}],
            "original_issues": []})";
    const auto first = model_load_json<Suggestion>(text);
    const auto second = model_load_json<Suggestion>(text);
    EXPECT_EQ(first.id.prefix(), "chko");
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(std::get<UseSuggestionAction>(first.actions.at(0)).priority_rank, 2);
    EXPECT_EQ(first.description, "");
}

TEST(Suggestion, RefusesAnEmptyTitleAndScoresOutsideZeroToOne) {
    struct Row {
        const char* name;
        const char* title;
        double severity;
        double confidence;
        const char* failing_field;
    };
    const std::vector<Row> rows = {
        {"empty title", "", 0.5, 0.5, "title"},
        {"severity above 1", "t", 1.5, 0.5, "severity_score"},
        {"confidence below 0", "t", 0.5, -0.01, "confidence_score"},
        {"bounds are inside", "t", 0.0, 1.0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = fmt::format(
            R"({{"title": "{}", "severity_score": {}, "confidence_score": {}, "actions": [], "original_issues": []}})",
            row.title, row.severity, row.confidence);
        try {
            (void)model_load_json<Suggestion>(text);
            EXPECT_STREQ(row.failing_field, "");
        } catch (const ValidationError& error) {
            EXPECT_EQ(error.issues().front().location, row.failing_field);
        }
    }
}

TEST(ActionOutput, OutputsDecodeByTagAndChecksOutputsAreTold) {
    const CheckOutputID id;
    const auto output = model_load_json<ActionOutput>(fmt::format(
        R"({{"command": "verify", "user_display": {{"object_type": "ErroredOutput", "error_message": "x"}},
            "outputs": [{{"object_type": "VerificationScore", "id": "{0}", "metric": "coverage", "value": 0.8}},
                        {{"object_type": "RetrieveOutput", "files": ["a.py"]}},
                        {{"object_type": "VerificationEvidence", "id": "{0}", "question": "q", "answer": "a"}}]}})",
        id.str()));
    ASSERT_EQ(output.outputs.size(), 3u);
    EXPECT_TRUE(is_check_output(output.outputs[0]));
    EXPECT_FALSE(is_check_output(output.outputs[1]));
    EXPECT_TRUE(is_check_output(output.outputs[2]));
    EXPECT_EQ(std::get<VerificationScore>(output.outputs[0]).id, id);
    // Evidence and scores carry their own ids: one is required.
    EXPECT_THROW((void)model_load_json<CheckOutputTypes>(
                     R"({"object_type": "VerificationScore", "metric": "m", "value": 1})"),
                 ValidationError);
}

}  // namespace drovanel::check_outputs_test
