// The two pieces of the diff tracker that need no git: which workspace states need a copied index,
// and the rewrite of git's temporary paths into the file's own path in a diff's header.

#include "agents/common/diff_tracker.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovanel {
namespace diff_tracker_test_detail {

using diff_tracker_detail::has_unstaged_or_untracked_changes;
using diff_tracker_detail::rewrite_diff_header;

TEST(PorcelainStatus, OnlyUnstagedChangesAndUntrackedFilesNeedACopiedIndex) {
    struct Case {
        std::string name;
        std::string status;
        bool expected;
    };
    const std::vector<Case> cases{
        {"clean", "", false},
        {"a blank line", "\n", false},
        {"staged changes only", "M  staged.txt\nA  added.txt\nD  gone.txt\nR  old.txt -> new.txt\n", false},
        {"an unstaged change", " M edited.txt\n", true},
        {"staged and then changed again", "MM both.txt\n", true},
        {"an untracked file after staged ones", "A  added.txt\n?? draft.txt\n", true},
        {"a deleted, unstaged file, last line without line feed", "M  a.txt\n D b.txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(has_unstaged_or_untracked_changes(c.status), c.expected);
    }
}

TEST(DiffHeaderRewrite, OnlyTheHeaderBeforeTheFirstHunkGetsTheFilesPath) {
    const std::string old_path = "/tmp/oldAb12cd/0123456789abcdef0123456789abcdef";
    const std::string new_path = "/tmp/newEf34gh/0123456789abcdef0123456789abcdef";
    struct Case {
        std::string name;
        std::string file_path;
        std::string diff;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"an edit whose content lines spell the temporary header lines", "/code/notes.md",
         "diff --git a" + old_path + " b" + new_path + "\nindex 1111111..2222222 100644\n--- a" + old_path +
             "\n+++ b" + new_path + "\n@@ -1,2 +1,2 @@\n--- a" + old_path + "\n-diff --git a" + old_path +
             "\n++++ b" + new_path + "\n keep\n",
         "diff --git a/code/notes.md b/code/notes.md\nindex 1111111..2222222 100644\n--- a/code/notes.md\n"
         "+++ b/code/notes.md\n@@ -1,2 +1,2 @@\n--- a" +
             old_path + "\n-diff --git a" + old_path + "\n++++ b" + new_path + "\n keep\n"},
        {"a new file keeps /dev/null; a path without its slash gets one", "code/new.txt",
         "diff --git a" + new_path + " b" + new_path +
             "\nnew file mode 100644\nindex 0000000..3333333\n--- /dev/null\n+++ b" + new_path +
             "\n@@ -0,0 +1 @@\n+hello\n\\ No newline at end of file",
         "diff --git a/code/new.txt b/code/new.txt\nnew file mode 100644\nindex 0000000..3333333\n--- "
         "/dev/null\n"
         "+++ b/code/new.txt\n@@ -0,0 +1 @@\n+hello\n\\ No newline at end of file"},
        {"a binary patch", "/code/logo.png",
         "diff --git a" + old_path + " b" + new_path +
             "\nindex 4444444..5555555 100644\nGIT binary patch\nliteral 3\nKcmZQzWMT#Y01f~L\n\n",
         "diff --git a/code/logo.png b/code/logo.png\nindex 4444444..5555555 100644\nGIT binary "
         "patch\nliteral 3\n"
         "KcmZQzWMT#Y01f~L\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rewrite_diff_header(c.diff, old_path, new_path, c.file_path), c.expected);
    }
}

}  // namespace diff_tracker_test_detail
}  // namespace drovanel
