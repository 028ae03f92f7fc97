#include "services/git_repo/local_git_repos.hpp"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovanel {
using namespace std::string_literals;
namespace local_git_repos_test_detail {

// NUL-terminated entries, as `git status --porcelain=v1 -z` writes them.
std::string entries(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + '\0';
    return out;
}

}  // namespace local_git_repos_test_detail

using local_git_repos_test_detail::entries;

TEST(GitStatusParser, CountsEveryPorcelainCode) {
    struct Row {
        const char* name;
        std::string output;
        GitRepoFileStatus expected;
    };
    const Row rows[] = {
        {"one entry of each code",
         entries({" M a", "M  b", "MM c", "A  d", "AM e", "AD f", " D g", "D  h", "DM i", "UU j", "UD k",
                  "DU l", "AA m", "AU n", "UA o", "?? p", "!! q"}),
         {.unstaged = 12, .staged = 13, .untracked = 1, .deleted = 6}},
        {"a typical work tree",
         entries({" M a", " M b", " M c", " M d", " M e", " M f", " M g", " D h", " D i", " D j", " D k",
                  "A  l", "M  m", "?? n", "?? o", "?? p", "?? q", "?? r", "?? s"}),
         {.unstaged = 11, .staged = 2, .untracked = 6, .deleted = 4}},
        {"one untracked settings file", entries({"?? .claude/settings.local.json"}), {.untracked = 1}},
        {"names with blanks, quotes, a line feed and non-ASCII bytes",
         entries(
             {" M with blank.txt", "?? \"quoted\" name", "A  line\nfeed", "M  caf\xc3\xa9", "?? \xff\xfe"}),
         {.unstaged = 1, .staged = 2, .untracked = 2}},
        {"a one-byte entry and an empty one are skipped", "M\0\0 M a\0"s, {.unstaged = 1}},
        {"no final delimiter", " M a\0?? b"s, {.unstaged = 1, .untracked = 1}},
        {"empty output", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_git_status_porcelain(row.output), row.expected);
    }
}

TEST(GitOutputList, DropsThePieceAfterTheLastDelimiterAndEmptyOnes) {
    EXPECT_EQ(split_git_output_list("src\0 lib \0\0docs"s), (std::vector<std::string>{"src", "lib"}));
    EXPECT_EQ(split_git_output_list(""), std::vector<std::string>{});
}

TEST(RecentBranchScan, KeepsConfirmedCheckoutTargetsInOrder) {
    const std::string reflog =
        "checkout: moving from feature to main\n"
        "commit: change\n"
        "checkout: moving from main to feature\n"
        "checkout: moving from gone to main\n"
        "checkout: moving from main to gone\n"
        "checkout: moving from main to 0123456789abcdef0123456789abcdef01234567\n"
        "checkout: moving from x to odd to name\n";
    const std::set<std::string> branches{"main", "feature", "odd to name"};
    std::vector<std::string> asked;
    const auto started = std::chrono::steady_clock::now();
    const auto found =
        scan_reflog_for_recent_branches(reflog, started, {.is_branch = [&](const std::string& name) {
                                            asked.push_back(name);
                                            return branches.contains(name);
                                        }});
    EXPECT_EQ(found, (std::vector<std::string>{"main", "feature"}));
    // A duplicate is not asked about twice; a line with two " to " is no candidate.
    EXPECT_EQ(asked, (std::vector<std::string>{"main", "feature", "gone",
                                               "0123456789abcdef0123456789abcdef01234567"}));
}

TEST(RecentBranchScan, StopsAtFiveAndAtTheBudget) {
    std::string reflog;
    for (int i = 0; i < 8; ++i) reflog += "checkout: moving from x to b" + std::to_string(i) + "\n";
    const auto always = [](const std::string&) { return true; };
    const auto started = std::chrono::steady_clock::time_point{};
    EXPECT_EQ(scan_reflog_for_recent_branches(reflog, started,
                                              {.is_branch = always, .clock = [&] { return started; }})
                  .size(),
              5U);

    // Each line costs one second on the injected clock: the line that crosses 3 s is the last.
    auto now = started;
    const auto found = scan_reflog_for_recent_branches(reflog, started,
                                                       {.is_branch =
                                                            [&](const std::string&) {
                                                                now += std::chrono::seconds(1);
                                                                return true;
                                                            },
                                                        .clock = [&] { return now; }});
    EXPECT_EQ(found, (std::vector<std::string>{"b0", "b1", "b2", "b3"}));
}

TEST(RepoConfinement, RefusesPathsThatLeaveTheRepository) {
    struct Row {
        const char* path;
        bool is_refused;
    };
    const Row rows[] = {
        {"README.md", false},   {"src/../README.md", false},     {".git/MERGE_HEAD", false},
        {"a/b/../../c", false}, {"/etc/passwd", true},           {"../outside", true},
        {"src/../../x", true},  {"a/../../../etc/passwd", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        if (row.is_refused) {
            try {
                confine_to_repo(row.path, "file:///repo", "read_file");
                ADD_FAILURE() << "not refused";
            } catch (const GitRepoError& error) {
                EXPECT_EQ(error.operation(), "read_file");
                EXPECT_EQ(error.repo_url(), "file:///repo");
            }
        } else {
            EXPECT_NO_THROW(confine_to_repo(row.path, "file:///repo", "read_file"));
        }
    }
}

}  // namespace drovanel
