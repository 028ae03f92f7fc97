// The changelog's pure parts: the patterns it reads history with, the categories, the Markdown
// template language and the texts of the Notion page.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/maint/changelog/enrichment.hpp"
#include "cli/maint/changelog/markdown.hpp"
#include "cli/maint/changelog/merge_commit.hpp"
#include "cli/maint/changelog/notion_changelog.hpp"
#include "cli/maint/changelog/service_clients.hpp"
#include "core/models/json.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::maint {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::filesystem::path kTestData = DROVANEL_CHANGELOG_TESTDATA;
const std::filesystem::path kDefaultTemplateFile = kTestData.parent_path() / kDefaultTemplateName;

TEST(ChangelogPatterns, BumpVersionIsTheGroupOfTheBumpBranch) {
    const struct {
        const char* line;
        std::optional<std::string> version;
    } cases[] = {
        {"a1b2c3d Merge branch 'automated/bump-drovanel-v1.2.0' into 'main'", "1.2.0"},
        {"a1b2c3d Merge branch 'automated/bump_drovanel_v1.2.10' into 'main'", "1.2.10"},
        {"a1b2c3d Merge branch 'automated/bump-v1.2' into 'main'", std::nullopt},
        {"a1b2c3d Merge branch 'feature' into 'main'", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(bump_version_of(c.line), c.version);
    }
}

TEST(ChangelogPatterns, TicketsAndDiscordLinksAreDistinctInOrder) {
    EXPECT_THAT(find_ticket_keys("cap-12 and PROD-7, CAP-12"), ElementsAre("CAP-12", "PROD-7"));
    // Only whole keys count.
    EXPECT_THAT(find_ticket_keys("SCAP-1 CAP-2x prod-30."), ElementsAre("PROD-30"));
    EXPECT_THAT(
        find_discord_links("see https://discord.com/channels/1/2/3 and https://discord.com/channels/4/5 "
                           "or https://discord.com/channels/1/2/3\nhttps://example.com/channels/9"),
        ElementsAre("https://discord.com/channels/1/2/3", "https://discord.com/channels/4/5"));
}

TEST(ChangelogJson, AbsentValuesAreNullAndListsEmptyInFieldOrder) {
    const MergeCommit commit{.commit_hash = "0123456789a",
                             .commit_message = "m",
                             .commit_description = "d",
                             .merged_date = "2026-01-01 10:00:00 +0000"};
    EXPECT_EQ(merge_commit_json_line(commit),
              R"({"commit_hash":"0123456789a","commit_message":"m","commit_description":"d",)"
              R"("merged_date":"2026-01-01 10:00:00 +0000","branch_name":null,"mr_number":null,)"
              R"("gitlab_url":null,"mr_title":null,"mr_description":null,"mr_comments":null,)"
              R"("mr_author":null,"mr_participants":[],"linear_ticket":null,"linear_url":null,)"
              R"("linear_title":null,"linear_description":null,"linear_assignee":null,)"
              R"("upstream_discord_url":null,"linear_labels":[]})");
}

MergeCommit change(std::string hash, std::optional<std::string> ticket, std::vector<std::string> labels) {
    return {.commit_hash = std::move(hash),
            .linear_ticket = std::move(ticket),
            .linear_labels = std::move(labels)};
}

TEST(CategorizeCommits, FeatureBeforeImprovementBeforeBug) {
    const std::vector<MergeCommit> commits = {
        change("both", "CAP-1", {"Bug", "Feature"}),
        change("improvement", "CAP-2", {"improvement"}),
        change("bug", "CAP-3", {"bug"}),
        change("unlabelled", "CAP-4", {}),
        change("no-ticket", std::nullopt, {"Feature"}),
    };
    const CommitCategories categories = categorize_commits(commits);
    const auto hashes = [](const std::vector<MergeCommit>& list) {
        std::vector<std::string> out;
        for (const auto& commit : list) out.push_back(commit.commit_hash);
        return out;
    };
    EXPECT_THAT(hashes(categories.features), ElementsAre("both"));
    EXPECT_THAT(hashes(categories.improvements), ElementsAre("improvement"));
    EXPECT_THAT(hashes(categories.bugs), ElementsAre("bug"));
    EXPECT_THAT(hashes(categories.no_label), ElementsAre("unlabelled"));
    EXPECT_THAT(hashes(categories.no_linear_ticket), ElementsAre("no-ticket"));
}

TEST(StripHeadings, EveryLineBecomesAQuoteLine) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"## Title", "> Title"},
        {">quoted", "> quoted"},
        {"", ""},
        {"### Why\nbody\n#tag stays", "> Why\n> body\n> #tag stays"},
        {"#   > both", ">  both"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(strip_headings(c.text), c.expected);
    }
}

TEST(MarkdownTemplate, FixtureTemplateUsesEveryConstruct) {
    const std::vector<MergeCommit> commits = {
        {.commit_hash = "a",
         .commit_message = "Merge branch 'x' into 'main'",
         .mr_description = "## Why\nit broke",
         .mr_participants = {"adam", "mia"},
         .linear_ticket = "CAP-12",
         .linear_labels = {"Bug", "Feature"}},
        {.commit_hash = "b", .commit_message = "Merge branch 'y' into 'main'"},
    };
    const std::string text = generate_markdown_changelog("1.2.0", "1.2.1", commits, std::nullopt,
                                                         kTestData / "fixture_template.md");
    EXPECT_EQ(text,
              "1.2.0..1.2.1 cut never\n"
              "F CAP-12 [Bug, Feature] adam, mia\n"
              "> Why\n> it broke\n"
              "no bugs\n"
              "N Merge branch 'y' into 'main' mr=\n");
}

TEST(MarkdownTemplate, DefaultTemplateShowsEachSectionWithItsChanges) {
    const std::vector<MergeCommit> commits = {
        {.commit_hash = "a",
         .commit_message = "Merge branch 'x' into 'main'",
         .mr_number = "123",
         .gitlab_url = "https://gitlab.example/mr/123",
         .mr_title = "Retry uploads",
         .linear_ticket = "CAP-12",
         .linear_url = "https://linear.example/CAP-12",
         .linear_title = "Uploads retry",
         .linear_description = "# Users\nlose uploads",
         .linear_labels = {"Feature"}},
        {.commit_hash = "b", .commit_message = "Merge branch 'y' into 'main'"},
    };
    const std::string text = generate_markdown_changelog("1.2.0", "1.2.1", commits,
                                                         "2026-01-01T10:00:00+00:00", kDefaultTemplateFile);
    EXPECT_THAT(text, HasSubstr("# Changelog v1.2.0 to v1.2.1\n\nCut at 2026-01-01T10:00:00+00:00.\n"));
    EXPECT_THAT(text,
                HasSubstr("## Features\n\n### [CAP-12](https://linear.example/CAP-12): Uploads retry\n\n"
                          "> Users\n> lose uploads\n\n"
                          "[MR !123](https://gitlab.example/mr/123): Retry uploads\n"));
    EXPECT_THAT(text, HasSubstr("## No Linear Ticket\n\nAnything without a linear ticket is listed below.\n\n"
                                "### Merge branch 'y' into 'main'\n"));
    EXPECT_THAT(text, Not(HasSubstr("## Bugs")));
    EXPECT_THAT(text, Not(HasSubstr("{{")));
    EXPECT_THAT(text, Not(HasSubstr("{%")));
}

TEST(MarkdownTemplate, MissingTemplateAndBrokenTemplateSayWhich) {
    const test::TempDir folder;
    const std::filesystem::path missing = folder.path() / "nope.md";
    try {
        generate_markdown_changelog("1", "2", {}, std::nullopt, missing);
        ADD_FAILURE() << "a missing template rendered";
    } catch (const ChangelogError& e) {
        EXPECT_EQ(std::string(e.what()), "Template not found: " + missing.string());
    }
    for (const char* broken :
         {"{% for c in features %}x", "{{ nothing }}", "{% while x %}", "{{ start_version | upper }}"}) {
        SCOPED_TRACE(broken);
        EXPECT_THROW(render_template(broken, json::Json{{"start_version", "1"}}), ChangelogError);
    }
}

TEST(ServiceBaseUrl, HttpsOrLoopbackOnly) {
    const struct {
        std::optional<std::string> value;
        std::optional<std::string> expected;  // absent: refused
    } cases[] = {
        {std::nullopt, "https://api.notion.com/v1"},
        {"https://notion.example/v1/", "https://notion.example/v1"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://notion.example/v1", std::nullopt},
        {"ftp://127.0.0.1/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("unset"));
        if (c.value) {
            ::setenv("NOTION_API_URL", c.value->c_str(), 1);
        } else {
            ::unsetenv("NOTION_API_URL");
        }
        if (c.expected) {
            EXPECT_EQ(service_base_url(kNotionUrlVariable, kNotionDefaultUrl), *c.expected);
        } else {
            EXPECT_THROW(service_base_url(kNotionUrlVariable, kNotionDefaultUrl), ValueError);
        }
    }
    ::unsetenv("NOTION_API_URL");
}

TEST(NotionQuote, LongTextIsCutToTheLimitAndEmptyTextGivesNoBlock) {
    const std::string quote = notion_quote_text(std::string(2500, 'x'));
    EXPECT_EQ(quote.size(), 2000u);
    EXPECT_TRUE(quote.ends_with("x..."));
    EXPECT_EQ(notion_quote_text(std::string(2000, 'x')), std::string(2000, 'x'));
    EXPECT_EQ(notion_quote_text("## Why\n>  quoted\nplain"), "Why\nquoted\nplain");
    EXPECT_EQ(notion_quote_text("##  \n> "), "");
    // An empty quote is dropped from the page.
    const MergeCommit commit{.mr_number = "1", .gitlab_url = "u", .mr_title = "t", .mr_description = "## "};
    const auto blocks = notion_changelog_blocks({commit});
    for (const auto& block : blocks) EXPECT_NE(block["type"], "quote");
}

}  // namespace
}  // namespace drovanel::maint
