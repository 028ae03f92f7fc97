// The changelog generator over a real git history (a bare repository as origin) and the outside
// services served on loopback by stand-ins that replay answers shaped as their public APIs document.
// The history is built once for the suite; its dates are fixed, so its hashes are too.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/maint/changelog/changelog_commands.hpp"
#include "cli/maint/changelog/changelog_git.hpp"
#include "cli/maint/changelog/enrichment.hpp"
#include "cli/maint/changelog/notion_changelog.hpp"
#include "cli/maint/changelog/service_clients.hpp"
#include "core/git/local_git_repo.hpp"
#include "core/models/json.hpp"
#include "core/processes/running_process.hpp"
#include "core/utils/process_env.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

extern char** environ;

namespace drovanel::maint {
namespace {

using json::Json;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::filesystem::path kTestData = DROVANEL_CHANGELOG_TESTDATA;
constexpr std::string_view kGitlabToken = "glpat-fixture-token";
constexpr std::string_view kLinearKey = "lin_api_fixture";
constexpr std::string_view kNotionKey = "secret_notion_fixture";
constexpr std::string_view kDatabaseId = "0123456789abcdef0123456789abcdef";

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fixture(std::string_view name) {
    return read_text(kTestData / name);
}

test::StandInAnswer answer(std::string_view fixture_name, int status = 200,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    return {.status = status, .body = fixture(fixture_name), .headers = std::move(headers)};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The three services, each on its own loopback port.
struct Services {
    test::HttpStandIn gitlab;
    test::HttpStandIn linear;
    test::HttpStandIn notion;

    ProcessEnv variables() const {
        return {{"GITLAB_URL", gitlab.base_url()},
                {"GITLAB_TOKEN", std::string(kGitlabToken)},
                {"LINEAR_API_URL", linear.base_url()},
                {"LINEAR_API_KEY", std::string(kLinearKey)},
                {"NOTION_API_URL", notion.base_url()},
                {"NOTION_API_KEY", std::string(kNotionKey)},
                {"AUTOMATED_CHANGELOG_NOTION_DATABASE_ID", std::string(kDatabaseId)}};
    }
};

// main: bump 1.2.0; feature-a (!123, tickets, into main); a merge into another branch; no-mr (a
// Discord link, no merge request); bump 1.2.1; later (!125); bump 1.2.10; latest.
class ChangelogHistory : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::isolate_git_config();
        folder_ = std::make_unique<test::TempDir>();
        const std::filesystem::path origin = folder_->path() / "origin.git";
        test::git(folder_->path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
        at_next_time();
        test::init_repo(repo());
        test::git(repo(), {"remote", "add", "origin", origin.string()});
        merge("automated/bump-drovanel-v1.2.0", "Merge branch 'automated/bump-drovanel-v1.2.0' into 'main'");
        merge("feature-a",
              "Merge branch 'feature-a' into 'main'\n\nRetry uploads: cap-12 and PROD-7, CAP-12\n\n"
              "See merge request hobrenwick/hobrenwick!123");
        merge("side", "Merge branch 'side' into 'release'\n\nSee merge request hobrenwick/hobrenwick!124");
        merge("no-mr",
              "Merge branch 'no-mr' into 'main'\n\nAsked for in https://discord.com/channels/1/2/3 and "
              "https://discord.com/channels/1/2/3");
        merge("automated/bump-drovanel-v1.2.1", "Merge branch 'automated/bump-drovanel-v1.2.1' into 'main'");
        merge("later", "Merge branch 'later' into 'main'\n\nSee merge request hobrenwick/hobrenwick!125");
        merge("automated/bump-drovanel-v1.2.10",
              "Merge branch 'automated/bump-drovanel-v1.2.10' into 'main'");
        merge("latest", "Merge branch 'latest' into 'main'");
        test::git(repo(), {"push", "-q", "origin", "main", "automated/bump-drovanel-v1.2.0",
                           "automated/bump-drovanel-v1.2.1", "automated/bump-drovanel-v1.2.10"});
        ::unsetenv("GIT_AUTHOR_DATE");
        ::unsetenv("GIT_COMMITTER_DATE");
    }
    static void TearDownTestSuite() { folder_.reset(); }

    static std::filesystem::path repo() { return folder_->path() / "repo"; }

    // The built program in the repository, with the services' variables changed as given.
    static FinishedProcess run_program(const std::vector<std::string>& arguments, const ProcessEnv& variables,
                                       const std::vector<std::string>& unset = {}) {
        ProcessEnv env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            env.emplace(text.substr(0, text.find('=')), text.substr(text.find('=') + 1));
        }
        for (const auto& [name, value] : variables) env[name] = value;
        for (const auto& name : unset) env.erase(name);
        std::vector<std::string> command{DROVANEL_DEV_PROGRAM};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return run_blocking(command,
                            {.is_checked = false, .timeout = Seconds(120), .cwd = repo(), .env = env});
    }

  private:
    static void at_next_time() {
        static int minute = 0;
        const std::string date = fmt::format("2026-01-01T10:{:02}:00+0000", minute++);
        ::setenv("GIT_AUTHOR_DATE", date.c_str(), 1);
        ::setenv("GIT_COMMITTER_DATE", date.c_str(), 1);
    }

    static void merge(const std::string& branch, const std::string& message) {
        test::git(repo(), {"checkout", "-q", "-b", branch, "main"});
        test::write_text(repo() / "changes" / (replace_all(branch, "/", "_") + ".txt"), branch + "\n");
        test::git(repo(), {"add", "."});
        at_next_time();
        test::git(repo(), {"commit", "-q", "-m", "Work on " + branch});
        test::git(repo(), {"checkout", "-q", "main"});
        at_next_time();
        test::git(repo(), {"merge", "-q", "--no-ff", branch, "-m", message});
    }

    static inline std::unique_ptr<test::TempDir> folder_;
};

std::vector<std::string> branches_of(const std::string& jsonl) {
    std::vector<std::string> branches;
    for (const std::string& line : lines_of(jsonl)) {
        const Json change = json::parse_text(line, "change");
        branches.push_back(change["branch_name"].is_string() ? change["branch_name"].get<std::string>()
                                                             : "?");
    }
    return branches;
}

TEST_F(ChangelogHistory, VersionsAreNewestFirstAndBumpsMatchTheWholeVersion) {
    const LocalGitRepo local(repo());
    EXPECT_THAT(get_versions(local), ElementsAre("1.2.10", "1.2.1", "1.2.0"));
    const auto bump_1_2_1 = find_bump_commit(local, "1.2.1");
    ASSERT_TRUE(bump_1_2_1.has_value());
    EXPECT_THAT(test::git_line(repo(), {"log", "-1", "--format=%s", *bump_1_2_1}),
                HasSubstr("automated/bump-drovanel-v1.2.1'"));
    EXPECT_EQ(get_commit_timestamp(local, "1.2.10"), "2026-01-01T10:14:00+00:00");
    EXPECT_EQ(find_bump_commit(local, "1.2"), std::nullopt);
}

TEST_F(ChangelogHistory, GenerateChangelogRuns) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> unset;
        int exit_status;
        std::vector<std::string> branches;  // of the JSON lines, newest first
        std::vector<std::string> stderr_parts;
        std::string stdout_part;
    } cases[] = {
        {"between two bumps: the other branch's merge absent, the !-less merge present",
         {"1.2.0", "1.2.1"},
         {"NOTION_API_KEY"},
         0,
         {"automated/bump-drovanel-v1.2.1", "no-mr", "feature-a"},
         {"Generating changelog from 1.2.0 to 1.2.1", "Notion API key not available: NOTION_API_KEY",
          "Skipping Notion changelog creation"},
         ""},
        {"up to the current commit",
         {"1.2.1", "-n", ""},
         {},
         0,
         {"latest", "automated/bump-drovanel-v1.2.10", "later"},
         {"Generating changelog from 1.2.1 to HEAD"},
         ""},
        {"1.2.1 is not 1.2.10",
         {"1.2.1", "1.2.10", "-n", ""},
         {},
         0,
         {"automated/bump-drovanel-v1.2.10", "later"},
         {},
         ""},
        {"an unknown version",
         {"9.9.9", "-n", ""},
         {},
         1,
         {},
         {"Could not find automated bump commit for version 9.9.9", "No commits found"},
         ""},
        {"markdown in any case",
         {"1.2.0", "1.2.1", "-f", "MarkDown", "-n", ""},
         {},
         0,
         {},
         {},
         "# Changelog v1.2.0 to v1.2.1"},
        {"an unknown format",
         {"1.2.0", "1.2.1", "-f", "xml", "-n", ""},
         {},
         1,
         {},
         {"Unknown format: xml. Use 'jsonl' or 'markdown'"},
         ""},
        {"no token",
         {"1.2.0", "1.2.1"},
         {"GITLAB_TOKEN", "GITLAB_ACCESS_TOKEN"},
         1,
         {},
         {std::string(kMissingGitlabToken)},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Services services;
        services.gitlab.set_default_answer(answer("gitlab_not_found.json", 404));
        services.linear.set_default_answer(answer("linear_unknown_issue.json"));
        const FinishedProcess run = run_program(
            [&] {
                std::vector<std::string> arguments{"generate-changelog"};
                arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
                return arguments;
            }(),
            services.variables(), c.unset);
        EXPECT_EQ(run.returncode, c.exit_status) << run.stderr;
        for (const std::string& part : c.stderr_parts) EXPECT_THAT(run.stderr, HasSubstr(part));
        if (!c.branches.empty()) EXPECT_THAT(branches_of(run.stdout), ElementsAreArray(c.branches));
        if (!c.stdout_part.empty()) EXPECT_THAT(run.stdout, HasSubstr(c.stdout_part));
        EXPECT_THAT(run.stderr, Not(HasSubstr(kGitlabToken)));
        EXPECT_THAT(run.stdout, Not(HasSubstr(kGitlabToken)));
        if (c.exit_status != 0) {
            EXPECT_THAT(services.gitlab.requests(), IsEmpty());
            EXPECT_THAT(services.linear.requests(), IsEmpty());
        }
        EXPECT_THAT(services.notion.requests(), IsEmpty());
    }
}

TEST_F(ChangelogHistory, JsonLinesCarryMergeRequestAndIssue) {
    Services services;
    services.gitlab.script(answer("gitlab_merge_request_123.json"));
    services.gitlab.script(answer("gitlab_notes_page_1.json", 200, {{"X-Next-Page", "2"}}));
    services.gitlab.script(answer("gitlab_notes_page_2.json", 200, {{"X-Next-Page", ""}}));
    services.linear.script(answer("linear_issue_cap_12.json"));
    const test::TempDir out;
    const test::ScopedEnvironment variables(services.variables());
    const int status = generate_changelog(GitLabClient::from_environment(), LocalGitRepo(repo()),
                                          {.from_version = "1.2.0",
                                           .to_version = "1.2.1",
                                           .output = out.path() / "changes.jsonl",
                                           .notion_database_id = ""});
    EXPECT_EQ(status, 0);
    const std::string written = replace_all(read_text(out.path() / "changes.jsonl"),
                                            services.gitlab.base_url(), "https://gitlab.test");
    EXPECT_EQ(written, fixture("expected_1.2.0_to_1.2.1.jsonl"));

    const auto gitlab = services.gitlab.requests();
    ASSERT_EQ(gitlab.size(), 3u);
    const std::string project = "/api/v4/projects/hobrenwick%2Fhobrenwick/merge_requests/123";
    EXPECT_EQ(gitlab[0].target, project);
    EXPECT_EQ(gitlab[1].target, project + "/notes?per_page=100&page=1");
    EXPECT_EQ(gitlab[2].target, project + "/notes?per_page=100&page=2");
    for (const auto& request : gitlab) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.headers.at("private-token"), kGitlabToken);
    }
    const auto linear = services.linear.requests();
    ASSERT_EQ(linear.size(), 1u);
    EXPECT_EQ(linear[0].method, "POST");
    EXPECT_EQ(linear[0].target, "/");
    EXPECT_EQ(linear[0].headers.at("authorization"), kLinearKey);
    EXPECT_EQ(linear[0].headers.at("content-type"), "application/json");
    const Json body = json::parse_text(linear[0].body, "GraphQL request");
    EXPECT_EQ(body["variables"]["id"], "CAP-12");
    EXPECT_THAT(body["query"].get<std::string>(),
                AllOf(HasSubstr("issue(id: $id)"), HasSubstr("attachments")));
}

TEST(ChangelogEnrichment, FailedFetchesWarnAndKeepTheChange) {
    const test::StandInAnswer no_notes{.body = "[]"};
    const struct {
        const char* name;
        // The merge request, then the pages of its notes.
        std::vector<test::StandInAnswer> gitlab;
        test::StandInAnswer issue;
        std::string warning;
        bool has_title;
        std::optional<std::string> comments;
        bool has_issue;
    } cases[] = {
        {"GitLab 404",
         {answer("gitlab_not_found.json", 404), no_notes},
         answer("linear_issue_cap_12.json"),
         "Failed to fetch GitLab MR !123: HTTP 404",
         false,
         "",
         true},
        {"GitLab closes the connection",
         {{.is_closed = true}, no_notes},
         answer("linear_issue_cap_12.json"),
         "Failed to fetch GitLab MR !123: GET http://127.0.0.1",
         false,
         "",
         true},
        {"a later page of notes fails",
         {answer("gitlab_merge_request_123.json"),
          answer("gitlab_notes_page_1.json", 200, {{"X-Next-Page", "2"}}),
          answer("notion_internal_error.json", 500)},
         answer("linear_issue_cap_12.json"),
         "Failed to fetch the notes of GitLab MR !123 (page 2): HTTP 500",
         true,
         "Looks good approved this merge request",
         true},
        {"unknown Linear issue",
         {answer("gitlab_merge_request_123.json"), no_notes},
         answer("linear_unknown_issue.json"),
         "Failed to fetch Linear ticket CAP-12 via API: Entity not found: Issue",
         true,
         "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Services services;
        for (const auto& gitlab_answer : c.gitlab) services.gitlab.script(gitlab_answer);
        services.linear.script(c.issue);
        const test::ScopedEnvironment variables(services.variables());
        const test::LogCapture log;
        const MergeCommit given{.commit_hash = "0123456789a",
                                .commit_description = "Fix CAP-12\n\nSee merge request !123",
                                .mr_number = "123"};
        const auto enriched =
            enrich_merge_commits({given}, GitLabClient::from_environment(), LinearClient::from_environment());
        ASSERT_EQ(enriched.size(), 1u);
        EXPECT_TRUE(log.wait_for_message(c.warning, std::chrono::seconds(0)));
        EXPECT_EQ(enriched[0].mr_title.has_value(), c.has_title);
        EXPECT_EQ(enriched[0].mr_comments, c.comments);
        EXPECT_EQ(enriched[0].linear_ticket, "CAP-12");
        EXPECT_EQ(enriched[0].linear_title.has_value(), c.has_issue);
        if (!c.has_issue) EXPECT_THAT(enriched[0].linear_labels, IsEmpty());
        EXPECT_EQ(enriched[0].gitlab_url,
                  services.gitlab.base_url() + "/hobrenwick/hobrenwick/-/merge_requests/123");
        for (const auto& message : log.messages()) {
            EXPECT_THAT(message, Not(HasSubstr(kGitlabToken)));
            EXPECT_THAT(message, Not(HasSubstr(kLinearKey)));
        }
    }
}

TEST_F(ChangelogHistory, MostRecentChangelogSkipsAnExistingPageWithoutAskingGitLab) {
    Services services;
    services.notion.set_default_answer(answer("notion_query_found.json"));
    const FinishedProcess run = run_program({"generate-most-recent-changelog"}, services.variables());
    EXPECT_EQ(run.returncode, 0) << run.stderr;
    EXPECT_THAT(run.stderr, AllOf(HasSubstr("59833787-2cf9-4fdf-8782-e53db20768a5"),
                                  HasSubstr("Skipping changelog generation")));
    EXPECT_THAT(services.gitlab.requests(), IsEmpty());
    const auto notion = services.notion.requests();
    ASSERT_EQ(notion.size(), 1u);
    EXPECT_EQ(notion[0].method, "POST");
    EXPECT_EQ(notion[0].target, fmt::format("/databases/{}/query", kDatabaseId));
    EXPECT_EQ(json::parse_text(notion[0].body, "query")["filter"]["title"]["equals"], "v1.2.1 to v1.2.10");
    EXPECT_EQ(notion[0].headers.at("authorization"), fmt::format("Bearer {}", kNotionKey));
    EXPECT_EQ(notion[0].headers.at("notion-version"), kNotionVersion);
}

TEST_F(ChangelogHistory, MostRecentChangelogMakesThePage) {
    Services services;
    services.gitlab.set_default_answer(answer("gitlab_not_found.json", 404));
    services.notion.script(answer("notion_query_empty.json"));
    services.notion.script(answer("notion_query_empty.json"));
    services.notion.script(answer("notion_page.json"));
    const FinishedProcess run = run_program({"generate-most-recent-changelog"}, services.variables());
    EXPECT_EQ(run.returncode, 0) << run.stderr;
    EXPECT_THAT(run.stderr,
                AllOf(HasSubstr("No existing changelog found. Generating changelog from 1.2.1 to 1.2.10..."),
                      HasSubstr("Successfully generated changelog for 1.2.1 to 1.2.10")));
    const auto notion = services.notion.requests();
    ASSERT_EQ(notion.size(), 3u);  // the lookup in the command, again in the page's making, the page
    const Json page = json::parse_text(notion[2].body, "page");
    EXPECT_EQ(page["properties"]["Cut time"]["date"]["start"], "2026-01-01T10:14:00+00:00");
    EXPECT_EQ(page["properties"]["To version"]["rich_text"][0]["text"]["content"], "1.2.10");
}

// Changes of no ticket with a merge request title, author and description: four blocks each under
// "No Linear Ticket", whose heading and paragraph make two more.
std::vector<MergeCommit> changes_for_blocks(std::size_t blocks, std::string description = "Why it changed") {
    std::vector<MergeCommit> commits;
    for (std::size_t i = 0; i < (blocks - 2) / 4; ++i) {
        commits.push_back({.commit_hash = fmt::format("{:011}", i),
                           .mr_number = std::to_string(i),
                           .gitlab_url = "https://gitlab.test/mr/" + std::to_string(i),
                           .mr_title = "Change " + std::to_string(i),
                           .mr_description = description,
                           .mr_author = "zoe"});
    }
    return commits;
}

class NotionChangelog : public ::testing::Test {
  protected:
    bool create(const std::vector<MergeCommit>& commits) {
        const test::ScopedEnvironment variables(services_.variables());
        return create_notion_changelog(
            commits, kDatabaseId, "1.2.0", "1.2.1", "2026-01-01T10:00:00+00:00",
            {.sleeper = [&](std::chrono::duration<double> wait) { waits_.push_back(wait.count()); }});
    }

    Services services_;
    std::vector<double> waits_;
};

std::size_t children_in(const test::StandInRequest& request) {
    return json::parse_text(request.body, "Notion request")["children"].size();
}

TEST_F(NotionChangelog, TwoHundredFiftyBlocksGoAsOneCreationAndTwoAppends) {
    const std::vector<MergeCommit> commits = changes_for_blocks(250);
    ASSERT_EQ(notion_changelog_blocks(commits).size(), 250u);
    services_.notion.script(answer("notion_query_empty.json"));
    services_.notion.script(answer("notion_page.json"));
    services_.notion.set_default_answer(answer("notion_block_list.json"));
    EXPECT_TRUE(create(commits));
    const auto requests = services_.notion.requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::string children = "/blocks/be633bf1-dfa0-436d-b259-571129a590e5/children";
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /pages");
    EXPECT_EQ(requests[2].method + " " + requests[2].target, "PATCH " + children);
    EXPECT_EQ(requests[3].method + " " + requests[3].target, "PATCH " + children);
    EXPECT_EQ(children_in(requests[1]), 100u);
    EXPECT_EQ(children_in(requests[2]), 100u);
    EXPECT_EQ(children_in(requests[3]), 50u);
    const Json page = json::parse_text(requests[1].body, "page");
    EXPECT_EQ(page["parent"]["database_id"], kDatabaseId);
    EXPECT_EQ(page["properties"]["Name"]["title"][0]["text"]["content"], "v1.2.0 to v1.2.1");
    EXPECT_EQ(page["children"][0]["heading_2"]["rich_text"][0]["text"]["content"], "No Linear Ticket");
    for (const auto& request : requests) {
        EXPECT_EQ(request.headers.at("authorization"), fmt::format("Bearer {}", kNotionKey));
        EXPECT_EQ(request.headers.at("notion-version"), "2022-06-28");
        EXPECT_EQ(request.headers.at("content-type"), "application/json");
    }
    EXPECT_THAT(waits_, IsEmpty());
}

TEST_F(NotionChangelog, LongDescriptionBecomesAQuoteOfTheLimit) {
    services_.notion.script(answer("notion_query_empty.json"));
    services_.notion.script(answer("notion_page.json"));
    EXPECT_TRUE(create(changes_for_blocks(6, std::string(2500, 'd'))));
    const auto requests = services_.notion.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Json page = json::parse_text(requests[1].body, "page");
    const Json& quote = page["children"][4];
    ASSERT_EQ(quote["type"], "quote");
    const std::string text = quote["quote"]["rich_text"][0]["text"]["content"].get<std::string>();
    EXPECT_EQ(text.size(), 2000u);
    EXPECT_TRUE(text.ends_with("d..."));
}

TEST_F(NotionChangelog, ExistingPageIsArchivedBeforeCreationAndRateLimitWaitsItsRetryAfter) {
    services_.notion.script(answer("notion_rate_limited.json", 429, {{"Retry-After", "3"}}));
    services_.notion.script(answer("notion_query_found.json"));
    services_.notion.script(answer("notion_page.json"));
    services_.notion.script(answer("notion_page.json"));
    EXPECT_TRUE(create(changes_for_blocks(6)));
    const auto requests = services_.notion.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].method + " " + requests[2].target,
              "PATCH /pages/59833787-2cf9-4fdf-8782-e53db20768a5");
    EXPECT_EQ(json::parse_text(requests[2].body, "archive"), Json({{"archived", true}}));
    EXPECT_EQ(requests[3].method + " " + requests[3].target, "POST /pages");
    EXPECT_THAT(waits_, ElementsAre(3.0));
}

TEST_F(NotionChangelog, FailedAppendArchivesThePartialPageAndGivesUpAfterThreeAttempts) {
    services_.notion.script(answer("notion_query_empty.json"));
    for (int attempt = 0; attempt < 3; ++attempt) {
        services_.notion.script(answer("notion_page.json"));
        services_.notion.script(answer("notion_block_list.json"));
        services_.notion.script(answer("notion_internal_error.json", 500));
        services_.notion.script(answer("notion_page.json"));  // the archive
    }
    const test::LogCapture log;
    EXPECT_FALSE(create(changes_for_blocks(250)));
    const auto requests = services_.notion.requests();
    ASSERT_EQ(requests.size(), 13u);
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto& archive = requests[1 + attempt * 4 + 3];
        EXPECT_EQ(archive.method + " " + archive.target, "PATCH /pages/be633bf1-dfa0-436d-b259-571129a590e5");
        EXPECT_EQ(json::parse_text(archive.body, "archive"), Json({{"archived", true}}));
    }
    ASSERT_EQ(waits_.size(), 2u);
    for (const double wait : waits_) {
        EXPECT_GE(wait, 2.0);
        EXPECT_LE(wait, 10.0);
    }
    EXPECT_TRUE(
        log.wait_for_message("Failed to create Notion entry: PATCH /blocks/", std::chrono::seconds(0)));
}

}  // namespace
}  // namespace drovanel::maint
