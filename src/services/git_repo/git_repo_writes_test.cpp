#include "services/git_repo/git_repo_writes.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/assertion_error.hpp"

namespace drovanel {

TEST(PushRefCheck, RefusesRefspecsThatChangeMeaning) {
    struct Row {
        const char* name;
        std::string local_ref;
        std::string remote_ref;
        bool is_refused;
    };
    const Row rows[] = {
        {"plain branch names", "main", "refs/heads/task", false},
        {"white space around a name", " main\t", " task ", false},
        {"a forced local ref", "+main", "task", true},
        {"a forced local ref behind blanks", "  +main", "task", true},
        {"a second refspec in the remote ref", "main", "task:other", true},
        {"a remote ref of blanks", "main", "   ", true},
        {"an empty local ref", "", "task", true},
        {"a deleting refspec", "main", ":task", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.is_refused) {
            EXPECT_THROW(push_ref_arguments("origin", row.local_ref, row.remote_ref, false), AssertionError);
        } else {
            EXPECT_EQ(push_ref_arguments("origin", row.local_ref, row.remote_ref, false).back(),
                      row.local_ref + ":" + row.remote_ref);
        }
    }
    EXPECT_EQ(push_ref_arguments("origin", "main", "task", true),
              (std::vector<std::string>{"push", "--no-verify", "--force", "origin", "main:task"}));
}

TEST(StashLookup, MatchesTheWholeMessage) {
    const std::string list =
        "stash@{0}: On main: task-12\n"
        "stash@{1}: On (no branch): task-1\n"
        "stash@{2}: WIP on main: 1234abc first\n"
        "stash@{3}: On main: message: with a colon\n";
    struct Row {
        const char* name;
        std::string message;
        std::optional<std::string> expected;
    };
    const Row rows[] = {
        {"a prefix of a newer stash's message", "task-1", "stash@{1}"},
        {"the newer stash itself", "task-12", "stash@{0}"},
        {"a message holding a colon", "message: with a colon", "stash@{3}"},
        {"part of a message", "task", std::nullopt},
        {"a message with the branch", "main: task-12", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(find_stash_with_message(list, row.message), row.expected);
    }
    EXPECT_EQ(find_stash_with_message("", "task-1"), std::nullopt);
}

}  // namespace drovanel
