#include "core/git/git.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/git/git_data_types.hpp"
#include "core/models/json.hpp"

namespace drovanel {

TEST(NormalizeRepoUrl, LeavesNoCredentialsAndMakesScpAddressesOfGitWebUrls) {
    struct Row {
        const char* name;
        const char* url;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"scp-style address of git", "git@github.com:org/repo.git", "https://github.com/org/repo.git"},
        {"oauth2 token", "https://oauth2:glpat-abc123@gitlab.com/group/project.git",
         "https://gitlab.com/group/project.git"},
        {"user and password", "https://alice:pa%40ss@example.com/repo.git", "https://example.com/repo.git"},
        {"bare token", "https://ghp_token@github.com/org/repo.git", "https://github.com/org/repo.git"},
        {"at sign in the path stays", "https://oauth2:tok@gitlab.com/group/lib@v2.git",
         "https://gitlab.com/group/lib@v2.git"},
        {"at sign in a path without credentials", "https://gitlab.com/group/lib@v2.git",
         "https://gitlab.com/group/lib@v2.git"},
        {"plain web URL", "https://github.com/org/repo.git", "https://github.com/org/repo.git"},
        {"ssh URL with a user", "ssh://git@example.com:2222/org/repo.git",
         "ssh://example.com:2222/org/repo.git"},
        {"ssh URL without a user", "ssh://example.com/org/repo.git", "ssh://example.com/org/repo.git"},
        {"scp-style address of another user", "alice@example.com:org/repo.git", "example.com:org/repo.git"},
        {"scp-style address with a password", "user:SECRET@host:org/r.git", "host:org/r.git"},
        {"slash in the password", "https://u:SE/CRET@host/x", "https://host/x"},
        {"file path", "/srv/repos/team@work/repo.git", "/srv/repos/team@work/repo.git"},
        {"file URL", "file:///srv/repos/repo.git", "file:///srv/repos/repo.git"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(normalize_repo_url(row.url), row.expected);
    }
}

TEST(DiffWithoutIndex, DiffsDifferingOnlyInBlobHashesAndModesAreEqual) {
    const std::string earlier =
        "diff --git a/a.txt b/a.txt\n"
        "index 3b18e51..8a8c1a5 100644\n"
        "--- a/a.txt\n"
        "+++ b/a.txt\n"
        "@@ -1 +1,2 @@\n"
        " hello\n"
        "+world\n";
    const std::string later =
        "\n  diff --git a/a.txt b/a.txt\n"
        "index 1c4f0e2..92b7d31 100755\n"
        "--- a/a.txt\n"
        "+++ b/a.txt\n"
        "@@ -1 +1,2 @@\n"
        " hello\n"
        "+world\n\n";
    EXPECT_EQ(get_diff_without_index(earlier),
              "diff --git a/a.txt b/a.txt\n"
              "index 0000000..0000000 100644\n"
              "--- a/a.txt\n"
              "+++ b/a.txt\n"
              "@@ -1 +1,2 @@\n"
              " hello\n"
              "+world");
    EXPECT_TRUE(is_diffs_without_index_equal(earlier, later));

    std::string other_change = earlier;
    other_change.replace(other_change.find("+world"), 6, "+there");
    EXPECT_FALSE(is_diffs_without_index_equal(earlier, other_change));
}

TEST(CommitTimestamp, AcceptsIsoDateTimesAndRejectsOtherText) {
    EXPECT_NO_THROW(CommitTimestamp::build("2024-03-01T12:30:00+02:00", "2024-03-01T10:30:00Z"));
    const auto loaded = model_load<CommitTimestamp>(json::Json{
        {"author_ts", "2024-03-01T12:30:00+02:00"}, {"committer_ts", "2024-03-01T12:31:00-05:00"}});
    EXPECT_EQ(loaded.committer_ts, "2024-03-01T12:31:00-05:00");

    try {
        CommitTimestamp::build("2024-03-01T12:30:00+02:00", "yesterday");
        FAIL() << "a word was taken for a time";
    } catch (const ValidationError& error) {
        EXPECT_NE(std::string(error.what()).find("Invalid git timestamp: yesterday"), std::string::npos)
            << error.what();
    }
    EXPECT_THROW(model_load<CommitTimestamp>(json::Json{{"author_ts", "soon"}, {"committer_ts", "soon"}}),
                 ValidationError);
}

TEST(CommitMetadata, SubjectIsTheFirstLineAndBodyTheRest) {
    struct Row {
        const char* name;
        const char* message;
        const char* subject;
        const char* body;
    };
    const std::vector<Row> rows = {
        {"one line", "Fix the parser", "Fix the parser", "Fix the parser"},
        {"two lines", "Fix the parser\nIt dropped the last token", "Fix the parser",
         "It dropped the last token"},
        {"blank line between", "Subject\n\nBody\nmore", "Subject", "\nBody\nmore"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CommitMetadata metadata{
            "c0ffee", "7ree", row.message, {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"}};
        EXPECT_EQ(metadata.subject(), row.subject);
        EXPECT_EQ(metadata.body(), row.body);
    }
}

}  // namespace drovanel
