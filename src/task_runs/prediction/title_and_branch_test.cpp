#include "task_runs/prediction/title_and_branch.hpp"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "task_runs/prediction/structured_response.hpp"

namespace drovanel {
namespace title_and_branch_test_detail {

TEST(CleanBranchName, KeepsOnlyWhatABranchSuffixMayHold) {
    struct Row {
        std::string input;
        std::string cleaned;
    };
    const std::string sixty = std::string(48, 'a') + "--" + std::string(10, 'b');
    const Row rows[] = {
        {"drovanel/Fix_Login  Bug!", "fix-login-bug"},
        // Only the lower-case prefix is removed; the rest loses its slash.
        {"Drovanel/x", "drovanelx"},
        {"drovanel/drovanel/x", "drovanelx"},
        {"", "task"},
        {"!!!", "task"},
        {"--..--", "task"},
        {"  .Add Thing.  ", "add-thing"},
        {"feature/new_UI", "featurenew-ui"},
        {"tabs\tand\nlines", "tabs-and-lines"},
        {"a..b", "a..b"},
        {"x.lock", "x.lock"},
        {"café-ünïcode", "caf-ncode"},
        // 60 characters: cut to 50, which end in hyphens that go too.
        {sixty, std::string(48, 'a')},
        {std::string(70, 'z'), std::string(50, 'z')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(clean_branch_name(row.input), row.cleaned);
    }
}

TEST(FallbackTitle, IsThePromptsFirstSentenceCapitalisedAndBounded) {
    struct Row {
        std::string prompt;
        std::string title;
    };
    const std::string hundred(100, 'w');
    const Row rows[] = {
        {"fix the login bug. also update docs", "Fix the login bug"},
        {"", "New Task"},
        {"   \n  ", "New Task"},
        {".starts with a stop", "New Task"},
        {"first line\nsecond line. more", "First line"},
        {"  padded title  \n", "Padded title"},
        {"keep CamelCase inside", "Keep CamelCase inside"},
        {hundred, "W" + std::string(56, 'w') + "..."},
        {std::string(60, 'x'), "X" + std::string(59, 'x')},
        // Counted in characters, never cut inside one.
        {std::string(56, 'a') + "é" + std::string(43, 'b'), "A" + std::string(55, 'a') + "é..."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.prompt);
        EXPECT_EQ(fallback_title(row.prompt), row.title);
    }
}

TEST(Slug, IsThreeLowerCaseWordsThatMakeAValidBranch) {
    const std::regex shape("[a-z]+-[a-z]+-[a-z]+");
    for (int i = 0; i < 50; ++i) {
        const std::string slug = generate_slug();
        SCOPED_TRACE(slug);
        EXPECT_TRUE(std::regex_match(slug, shape));
        EXPECT_TRUE(is_valid_git_branch_name(std::string(kTaskBranchPrefix) + slug));
    }
}

TEST(TitleAndBranchPrompt, ListsOnlyTheTaskBranchesWithoutPrefixAndAtMostTwenty) {
    std::vector<std::string> existing = {"main", "feature/drovanel/x", "Drovanel/upper"};
    for (int i = 0; i < 25; ++i) existing.push_back("drovanel/name-" + std::to_string(i));
    const std::string prompt = title_and_branch_prompt("do it", existing);

    std::string expected_list = "\n\nEXISTING BRANCHES TO AVOID:";
    for (int i = 0; i < 20; ++i) expected_list += "\n- name-" + std::to_string(i);
    EXPECT_NE(prompt.find("reflect that appropriately." + expected_list +
                          "\n\nIMPORTANT: The branch name MUST be unique"),
              std::string::npos)
        << prompt;
    for (const char* absent : {"name-20", "main", "upper", "- x", "drovanel/"}) {
        EXPECT_EQ(prompt.find(absent), std::string::npos) << absent;
    }
    EXPECT_TRUE(
        prompt.starts_with("\nBased on this user request, generate a concise title and branch name:\n\n"
                           "\"do it\"\n\nCreate:\n"));
    EXPECT_TRUE(prompt.ends_with("listed above.\n"));

    // Without task branches there is no list at all.
    const std::string bare = title_and_branch_prompt("do it", {"main", "feature/x"});
    EXPECT_NE(bare.find("appropriately.\n\nIMPORTANT:"), std::string::npos) << bare;
}

TEST(StripCodeFences, LeavesTheJsonInsideFences) {
    struct Row {
        std::string reply;
        std::string stripped;
    };
    const Row rows[] = {
        {"```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
        {"  ```\n{\"a\": 1}\n```  \n", "{\"a\": 1}"},
        {"```json{\"a\": 1}```", "{\"a\": 1}"},
        {"{\"a\": \"x```y\"}", "{\"a\": \"x```y\"}"},
        {"{\"a\": 1}", "{\"a\": 1}"},
        {"```json\n```\n{\"a\": 1}\n```\n", "{\"a\": 1}"},
        {"{\"a\": [\n1```   \n]}", "{\"a\": [\n1\n]}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply);
        EXPECT_EQ(strip_code_fences(row.reply), row.stripped);
    }
}

TEST(OutputSchema, CarriesTheFieldsTypesRequiredNamesAndDescriptions) {
    const json::Json schema = output_schema<TaskTitleAndBranch>();
    EXPECT_EQ(schema["required"], json::Json::array({"title", "branch_name"}));
    EXPECT_EQ(schema["properties"]["title"]["type"], "string");
    EXPECT_EQ(schema["properties"]["title"]["description"],
              "A concise, descriptive title (5-8 words) that captures the essence of the task");
    EXPECT_EQ(schema["properties"]["branch_name"]["description"],
              "A short, kebab-case branch name suitable for git (e.g., 'add-user-auth', 'fix-login-bug')");

    // Only the schema's first line carries the eight blanks of its place.
    const std::string wrapped = wrap_prompt_with_schema("\nthe prompt\n", schema);
    EXPECT_NE(wrapped.find("    <Schema>\n        {\n  \"type\": \"object\""), std::string::npos) << wrapped;
    EXPECT_TRUE(wrapped.ends_with("</Formatting Instructions>\n\n<Prompt>\n    \nthe prompt\n\n</Prompt>\n"))
        << wrapped;
}

TEST(SystemBlocks, StartWithTheCachedIdentityBlock) {
    const json::Json identity = {{"type", "text"},
                                 {"text", "You are Claude Code, Anthropic's official CLI for Claude."},
                                 {"cache_control", {{"type", "ephemeral"}}}};
    const json::Json extra = {{"type", "text"}, {"text", "extra"}};
    struct Row {
        const char* name;
        SystemPrompt system;
        json::Json blocks;
    };
    const Row rows[] = {
        {"absent", std::monostate{}, json::Json::array({identity})},
        {"empty", std::string(), json::Json::array({identity})},
        {"text", std::string("extra"), json::Json::array({identity, extra})},
        {"blocks", std::vector<json::Json>{extra, extra}, json::Json::array({identity, extra, extra})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(prepend_claude_code_system_prompt(row.system), row.blocks);
    }
}

TEST(PredictBranchName, InIntegrationTestingNumbersEachCall) {
    DrovanelSettings settings;
    settings.TESTING.INTEGRATION_ENABLED = true;
    TitleAndBranchHolder first;
    TitleAndBranchHolder second;
    predict_branch_name("anything", {}, first, settings, std::nullopt);
    predict_branch_name("anything", {}, second, settings, std::nullopt);
    ASSERT_EQ(first.size(), 1U);
    ASSERT_EQ(second.size(), 1U);
    const std::string number = first[0].first.substr(std::string("Task ").size());
    EXPECT_EQ(first[0].second, "branch_" + number);
    EXPECT_EQ(second[0], std::make_pair("Task " + std::to_string(std::stoi(number) + 1),
                                        "branch_" + std::to_string(std::stoi(number) + 1)));
}

}  // namespace title_and_branch_test_detail
}  // namespace drovanel
