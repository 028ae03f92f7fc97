#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "core/processes/running_process.hpp"
#include "task_runs/prediction/structured_response.hpp"
#include "task_runs/prediction/title_and_branch.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/recording_posthog.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace title_and_branch_itest_detail {

using namespace std::chrono_literals;

const std::string kApiKey = "sk-ant-api-test-key-0123456789";
const std::string kAccessToken = "sk-ant-oat-test-token-9876543210";

AnthropicCredentials api_key() {
    return AnthropicApiKey{.anthropic_api_key = Secret(kApiKey)};
}
AnthropicCredentials oauth() {
    return ClaudeOauthCredentials{.access_token = Secret(kAccessToken), .refresh_token = Secret("refresh")};
}

// A Messages API reply whose first block is `text`.
test::StandInAnswer text_reply(const std::string& text) {
    return {.body = json::Json{{"content", json::Json::array({{{"type", "text"}, {"text", text}}})}}.dump()};
}
test::StandInAnswer title_reply(const std::string& title, const std::string& branch) {
    return text_reply(json::Json{{"title", title}, {"branch_name", branch}}.dump());
}

json::Json body_of(const test::StandInRequest& request) {
    return json::Json::parse(request.body);
}
std::string prompt_of(const test::StandInRequest& request) {
    return body_of(request)["messages"][0]["content"].get<std::string>();
}

// The Messages API on loopback, and a back-off that is recorded instead of slept.
class Prediction : public ::testing::Test {
  protected:
    Prediction() : environment_({{"ANTHROPIC_BASE_URL", server_.base_url() + "/"}}) {
        control_.sleeper = [this](Seconds delay) { sleeps_.push_back(delay.count()); };
    }

    test::HttpStandIn server_;
    test::ScopedEnvironment environment_;
    LlmCallControl control_;
    std::vector<double> sleeps_;
};

TEST_F(Prediction, AcceptsAFencedReplyAndSendsTheStructuredRequest) {
    server_.script(text_reply(
        "```json\n{\"title\": \"Fix the login bug\", \"branchName\": \"drovanel/Fix_Login  Bug!\"}\n```"));
    const TaskTitleAndBranch result = generate_title_and_branch_from_initial_prompt(
        "fix the login", {"drovanel/other"}, api_key(), 3, control_);
    EXPECT_EQ(result, (TaskTitleAndBranch{.title = "Fix the login bug", .branch_name = "fix-login-bug"}));

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/messages");
    const json::Json body = body_of(requests[0]);
    EXPECT_EQ(body["model"], "claude-3-7-sonnet-20250219");
    EXPECT_EQ(body["max_tokens"], 200);
    EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.3);
    ASSERT_EQ(body["system"].size(), 2U);
    EXPECT_EQ(body["system"][0]["cache_control"]["type"], "ephemeral");
    EXPECT_EQ(body["system"][1]["text"], title_and_branch_system_prompt());
    const std::string prompt = prompt_of(requests[0]);
    EXPECT_TRUE(prompt.starts_with("\n<Formatting Instructions>\n")) << prompt;
    EXPECT_NE(prompt.find("A short, kebab-case branch name suitable for git"), std::string::npos);
    EXPECT_NE(prompt.find("<Prompt>\n    \nBased on this user request"), std::string::npos);
    EXPECT_NE(prompt.find("\n- other"), std::string::npos);
}

TEST_F(Prediction, RetriesInvalidRepliesEachWarmer) {
    server_.script(text_reply("I think the title is..."));
    server_.script(text_reply("{\"title\": \"Only a title\"}"));
    server_.script(text_reply("{\"title\": 5, \"branch_name\": \"x\"}"));
    server_.script(title_reply("Add a thing", "add-thing"));
    const TaskTitleAndBranch result =
        generate_title_and_branch_from_initial_prompt("add a thing", {}, api_key(), 3, control_);
    EXPECT_EQ(result.branch_name, "add-thing");

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 4U);
    const double temperatures[] = {0.3, 0.4, 0.5, 0.6};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_NEAR(body_of(requests[i])["temperature"].get<double>(), temperatures[i], 1e-9) << i;
    }
    EXPECT_TRUE(sleeps_.empty());

    // Four bad replies: the last error is named.
    for (int i = 0; i < 4; ++i) server_.script(text_reply("{\"title\": \"no branch\"}"));
    try {
        get_structured_llm_response<TaskTitleAndBranch>("p", api_key(), DEFAULT_MODEL, 100, 0.95, {}, 3, 3,
                                                        control_);
        FAIL() << "no error";
    } catch (const LLMValidationError& error) {
        EXPECT_NE(std::string(error.what())
                      .find("Failed to get valid structured response after 4 attempts. "
                            "Last validation error: "),
                  std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("branch_name"), std::string::npos) << error.what();
    }
    const auto all = server_.requests();
    ASSERT_EQ(all.size(), 8U);
    for (std::size_t i = 5; i < all.size(); ++i) {
        EXPECT_DOUBLE_EQ(body_of(all[i])["temperature"].get<double>(), 1.0) << i;
    }
}

TEST_F(Prediction, BacksOffOneTwoFourSecondsOnApiErrorsAndNeverShowsTheKey) {
    server_.set_default_answer(
        {.status = 529, .body = "{\"error\": \"overloaded\", \"echo\": \"" + kApiKey + "\"}"});
    try {
        get_llm_response("hello", api_key(), DEFAULT_MODEL, 10, 0.7, {}, 3, control_);
        FAIL() << "no error";
    } catch (const LLMAPIError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("LLM API call failed after 4 attempts. Last error: Error code: 529"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find(kApiKey), std::string::npos) << text;
    }
    EXPECT_EQ(server_.requests().size(), 4U);
    EXPECT_EQ(sleeps_, (std::vector<double>{1, 2, 4}));

    // A later success ends the retries.
    sleeps_.clear();
    server_.script({.status = 500});
    server_.script(text_reply("fine"));
    EXPECT_EQ(get_llm_response("hello", api_key(), DEFAULT_MODEL, 10, 0.7, {}, 3, control_), "fine");
    EXPECT_EQ(sleeps_, (std::vector<double>{1}));
}

TEST_F(Prediction, UnexpectedRepliesEndTheCallAtOnce) {
    struct Row {
        const char* name;
        std::string body;
        std::string error;
    };
    const Row rows[] = {
        {"no blocks", R"({"content": []})", "Unexpected error during LLM call: Empty response from LLM"},
        {"tool use first", R"({"content": [{"type": "tool_use", "id": "x"}]})",
         "Unexpected error during LLM call: Unexpected content type in response: tool_use"},
        {"not json", "<html>", "Unexpected error during LLM call: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = server_.requests().size();
        server_.script({.body = row.body});
        try {
            get_llm_response("hello", api_key(), DEFAULT_MODEL, 10, 0.7, {}, 3, control_);
            ADD_FAILURE() << "no error";
        } catch (const LLMAPIError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(row.error)) << error.what();
        }
        EXPECT_EQ(server_.requests().size(), before + 1);
    }
    EXPECT_TRUE(sleeps_.empty());
}

TEST_F(Prediction, TakenNamesAreAskedAgainThenNumbered) {
    struct Row {
        std::vector<std::string> existing;
        std::string branch;
    };
    const Row rows[] = {
        {{"drovanel/fix-bug"}, "fix-bug-2"},
        {{"drovanel/fix-bug", "drovanel/fix-bug-2"}, "fix-bug-3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.branch);
        const std::size_t before = server_.requests().size();
        for (int i = 0; i < 3; ++i) server_.script(title_reply("Fix the bug", "fix-bug"));
        const TaskTitleAndBranch result =
            generate_title_and_branch_from_initial_prompt("fix it", row.existing, api_key(), 3, control_);
        EXPECT_EQ(result, (TaskTitleAndBranch{.title = "Fix the bug", .branch_name = row.branch}));
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), before + 3);
        const std::string note =
            "NOTE: The branch name 'fix-bug' already exists. Please generate a different one.";
        EXPECT_EQ(prompt_of(requests[before]).find(note), std::string::npos);
        EXPECT_NE(prompt_of(requests[before + 1]).find("\n\n" + note), std::string::npos);
        EXPECT_NEAR(body_of(requests[before + 2])["temperature"].get<double>(), 0.5, 1e-9);
    }

    EXPECT_THROW(generate_title_and_branch_from_initial_prompt("fix it", {}, api_key(), 0, control_),
                 ValueError);

    // A fresh name on the second attempt is taken as it is.
    server_.script(title_reply("Fix the bug", "fix-bug"));
    server_.script(title_reply("Fix the bug", "fix-bug-again"));
    EXPECT_EQ(
        generate_title_and_branch_from_initial_prompt("fix it", {"drovanel/fix-bug"}, api_key(), 3, control_)
            .branch_name,
        "fix-bug-again");
}

TEST_F(Prediction, NamesGitRefusesBecomeASlug) {
    const std::regex slug("[a-z]+-[a-z]+-[a-z]+");
    for (const char* refused : {"a..b", "x.lock", "@{x}..lock"}) {
        SCOPED_TRACE(refused);
        server_.script(title_reply("Title", refused));
        const TaskTitleAndBranch result =
            generate_title_and_branch_from_initial_prompt("p", {}, api_key(), 3, control_);
        EXPECT_TRUE(std::regex_match(result.branch_name, slug)) << result.branch_name;
        EXPECT_TRUE(is_valid_git_branch_name("drovanel/" + result.branch_name));
    }
}

TEST_F(Prediction, HeadersFollowTheCredentialKind) {
    struct Row {
        const char* name;
        AnthropicCredentials credentials;
        std::map<std::string, std::string> present;
        std::vector<std::string> absent;
    };
    const Row rows[] = {
        {"api key",
         api_key(),
         {{"x-api-key", kApiKey}, {"anthropic-version", "2023-06-01"}},
         {"authorization", "anthropic-beta"}},
        {"oauth",
         oauth(),
         {{"authorization", "Bearer " + kAccessToken}, {"anthropic-beta", "oauth-2025-04-20"}},
         {"x-api-key"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server_.script(text_reply("ok"));
        EXPECT_EQ(get_llm_response("hi", row.credentials, DEFAULT_MODEL, 10, 0.7, {}, 0, control_), "ok");
        const auto headers = server_.requests().back().headers;
        for (const auto& [name, value] : row.present) {
            ASSERT_TRUE(headers.contains(name)) << name;
            EXPECT_EQ(headers.at(name), value);
        }
        for (const std::string& name : row.absent) EXPECT_FALSE(headers.contains(name)) << name;
    }

    // The OAuth token is kept out of error texts as well.
    server_.script({.status = 401, .body = "bad token " + kAccessToken});
    try {
        get_llm_response("hi", oauth(), DEFAULT_MODEL, 10, 0.7, {}, 0, control_);
        FAIL() << "no error";
    } catch (const LLMAPIError& error) {
        EXPECT_EQ(std::string(error.what()).find(kAccessToken), std::string::npos) << error.what();
    }
}

TEST_F(Prediction, WithoutSendableCredentialsNoRequestIsMade) {
    struct Row {
        const char* name;
        std::optional<AnthropicCredentials> credentials;
    };
    const Row rows[] = {
        {"none", std::nullopt},
        {"bedrock", AWSBedrockApiKey{.bedrock_api_key = Secret("bedrock-key")}},
    };
    const std::regex branch("drovanel/[a-z]+-[a-z]+-[a-z]+");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TitleAndBranchHolder holder;
        predict_branch_name("fix the login bug. also docs", {}, holder, DrovanelSettings{}, row.credentials,
                            control_);
        ASSERT_EQ(holder.size(), 1U);
        EXPECT_EQ(holder[0].first, "Fix the login bug");
        EXPECT_TRUE(std::regex_match(holder[0].second, branch)) << holder[0].second;
    }
    EXPECT_THROW(get_llm_response("hi", AWSBedrockApiKey{.bedrock_api_key = Secret("k")}), LLMAPIError);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Prediction, ThePredictionAlwaysLeavesOnePair) {
    // The model's answer, prefixed; a suffix equal to an existing name is replaced by a slug.
    server_.script(title_reply("Add dark mode", "add-dark-mode"));
    TitleAndBranchHolder holder;
    predict_branch_name("add dark mode", {"drovanel/x"}, holder, DrovanelSettings{}, api_key(), control_);
    EXPECT_EQ(holder, (TitleAndBranchHolder{{"Add dark mode", "drovanel/add-dark-mode"}}));

    server_.script(title_reply("Main things", "main"));
    holder.clear();
    predict_branch_name("p", {"main"}, holder, DrovanelSettings{}, api_key(), control_);
    ASSERT_EQ(holder.size(), 1U);
    EXPECT_TRUE(std::regex_match(holder[0].second, std::regex("drovanel/[a-z]+-[a-z]+-[a-z]+")))
        << holder[0].second;

    // Every call failing: the prompt's title and a slug, after the generation ran twice.
    server_.set_default_answer({.status = 400, .body = "{}"});
    const std::size_t before = server_.requests().size();
    holder.clear();
    predict_branch_name("update the docs\nplease", {}, holder, DrovanelSettings{}, api_key(), control_);
    ASSERT_EQ(holder.size(), 1U);
    EXPECT_EQ(holder[0].first, "Update the docs");
    EXPECT_TRUE(holder[0].second.starts_with("drovanel/"));
    EXPECT_EQ(server_.requests().size(), before + 8);
}

TEST_F(Prediction, CancellingStopsFurtherAttempts) {
    Event cancel;
    control_.cancel_event = &cancel;
    control_.sleeper = [&](Seconds delay) {
        sleeps_.push_back(delay.count());
        cancel.set();
    };
    server_.set_default_answer({.status = 529});
    TitleAndBranchHolder holder;
    predict_branch_name("stop soon. please", {}, holder, DrovanelSettings{}, api_key(), control_);
    ASSERT_EQ(holder.size(), 1U);
    EXPECT_EQ(holder[0].first, "Stop soon");
    EXPECT_EQ(server_.requests().size(), 1U);
    EXPECT_EQ(sleeps_, (std::vector<double>{1}));

    // A request under way is cut when the event is set, and the default back-off ends with it.
    Event cut;
    LlmCallControl live{.cancel_event = &cut};
    server_.set_default_answer({.is_held = true});
    const auto started = std::chrono::steady_clock::now();
    // Waits for this request itself: the first part's answer may still count as in flight.
    std::thread setter([&] {
        server_.wait_for_requests(2, 10s);
        cut.set();
    });
    EXPECT_THROW(get_llm_response("hi", api_key(), DEFAULT_MODEL, 10, 0.7, {}, 3, live), LLMAPIError);
    setter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(server_.requests().size(), 2U);
    server_.release_held();
}

TEST_F(Prediction, TokenEstimateIsTheApisCountPlusTheAllowance) {
    struct Row {
        std::string model;
        std::string sent_model;
    };
    const Row rows[] = {{"sonnet", "claude-4-sonnet-20250514"}, {"opus", "claude-opus-4-20250514"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.model);
        server_.script({.body = R"({"input_tokens": 120})"});
        EXPECT_EQ(get_estimated_token_count("system text", "the message", Secret(kApiKey), row.model),
                  120 + 11680);
        const auto request = server_.requests().back();
        EXPECT_EQ(request.target, "/v1/messages/count_tokens");
        EXPECT_EQ(request.headers.at("x-api-key"), kApiKey);
        EXPECT_EQ(
            body_of(request),
            (json::Json{{"model", row.sent_model},
                        {"system", "system text"},
                        {"messages", json::Json::array({{{"role", "user"}, {"content", "the message"}}})}}));
    }
    server_.script({.status = 401, .body = "no " + kApiKey});
    try {
        get_estimated_token_count("s", "m", Secret(kApiKey));
        FAIL() << "no error";
    } catch (const LLMAPIError& error) {
        EXPECT_EQ(std::string(error.what()).find(kApiKey), std::string::npos) << error.what();
    }
}

TEST_F(Prediction, TheModelsAnswerIsReportedOnlyWithLlmLogsConsent) {
    struct Row {
        const char* name;
        bool is_consent_granted;
        std::optional<json::Json> payload;  // none: not sent
    };
    const Row rows[] = {
        {"granted", true, json::Json{{"title", "Add dark mode"}, {"branch_name", "add-dark-mode"}}},
        {"refused", false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::RecordingPosthog posthog(row.is_consent_granted);
        server_.script(title_reply("Add dark mode", "drovanel/Add_Dark_Mode"));
        TitleAndBranchHolder holder;
        predict_branch_name("add dark mode", {}, holder, DrovanelSettings{}, api_key(), control_);
        EXPECT_EQ(holder, (TitleAndBranchHolder{{"Add dark mode", "drovanel/add-dark-mode"}}));
        const auto events = posthog.events_named("task_predict_branch_name");
        if (!row.payload) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].properties["component"], "task");
        EXPECT_EQ(events[0].properties["payload"], *row.payload);
    }
}

TEST(GitBranchName, AgreesWithGit) {
    test::TempDir outside_any_repository;
    const char* names[] = {"drovanel/fix-login-bug",
                           "drovanel/a..b",
                           "drovanel/x.lock",
                           "drovanel/x.lock.y",
                           "drovanel/a@{b",
                           "drovanel/a@b",
                           "-x",
                           "drovanel/-x",
                           "drovanel/.x",
                           "drovanel/x.",
                           "drovanel/",
                           "/x",
                           "a//b",
                           "a b",
                           "a~b",
                           "a^b",
                           "a:b",
                           "a?b",
                           "a*b",
                           "a[b",
                           "a\\b",
                           "a\tb",
                           "a\177b",
                           "HEAD",
                           "drovanel/HEAD",
                           "café",
                           "a.b",
                           "a{b}",
                           "x/.lock",
                           ""};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const FinishedProcess git = run_blocking({"git", "check-ref-format", "--branch", name},
                                                 {.is_checked = false, .cwd = outside_any_repository.path()});
        EXPECT_EQ(is_valid_git_branch_name(name), git.returncode == 0);
    }
}

}  // namespace title_and_branch_itest_detail
}  // namespace drovanel
