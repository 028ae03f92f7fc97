// The fork walk over stored histories and the free-space measurement of the database's disk.

#include "web/routes/task_routes.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::web {
namespace {

ChatInputUserMessage chat_message() {
    ChatInputUserMessage message;
    message.text = "x";
    return message;
}

AgentSnapshotRunnerMessage snapshot_for(const AgentMessageID& chat_id) {
    AgentSnapshotRunnerMessage message;
    message.image = LocalDockerImage{.image_id = DockerImageID("sha256:" + std::string(64, 'b')),
                                     .project_id = ProjectID()};
    message.for_user_message_id = chat_id;
    return message;
}

TEST(ForkWalkTest, TheLatestSnapshotOfTheForkPointsTurnWins) {
    const ChatInputUserMessage first = chat_message();
    const ChatInputUserMessage second = chat_message();
    const ChatInputUserMessage third = chat_message();
    ResponseBlockAgentMessage reply;
    const AgentSnapshotRunnerMessage first_early = snapshot_for(first.message_id);
    const AgentSnapshotRunnerMessage first_late = snapshot_for(first.message_id);
    // Late for the first turn, arriving inside the second.
    const AgentSnapshotRunnerMessage stray = snapshot_for(first.message_id);
    const AgentSnapshotRunnerMessage second_only = snapshot_for(second.message_id);
    // The third turn's snapshot comes before the fork point inside the turn.
    const AgentSnapshotRunnerMessage third_before_reply = snapshot_for(third.message_id);
    const std::vector<AnyMessage> history = {first,       first_early, first_late,         second, stray,
                                             second_only, third,       third_before_reply, reply};
    struct Case {
        std::string name;
        AgentMessageID fork_point;
        std::optional<std::size_t> index;
    };
    const std::vector<Case> cases = {
        {"two snapshots: the later", first.message_id, 2},
        {"a snapshot of another turn is skipped", second.message_id, 5},
        {"a snapshot before a fork point inside the turn", reply.message_id, std::nullopt},
        {"the last turn at its chat", third.message_id, 7},
        {"an id not in the history", AgentMessageID(), std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(find_fork_snapshot(history, row.fork_point), row.index);
    }
    // The next chat ends the walk: a snapshot of the fork point's turn after it does not count.
    const std::vector<AnyMessage> late_history = {first, second, snapshot_for(first.message_id)};
    EXPECT_EQ(find_fork_snapshot(late_history, first.message_id), std::nullopt);
}

TEST(DiskFreeTest, OnlyAnExistingSqliteFileIsMeasured) {
    test::TempDir folder;
    const std::filesystem::path database = folder.path() / "database.db";
    test::write_text(database, "");
    std::vector<std::filesystem::path> asked;
    set_disk_bytes_free_source([&](const std::filesystem::path& path) -> std::optional<std::uintmax_t> {
        asked.push_back(path);
        return 42;
    });
    struct Case {
        std::string url;
        std::optional<std::uintmax_t> free;
    };
    const std::vector<Case> cases = {
        {"sqlite:///" + database.string(), 42},
        {"sqlite:///" + database.string() + "?mode=ro", 42},
        {"sqlite:///" + (folder.path() / "missing.db").string(), std::nullopt},
        {"postgresql://user@127.0.0.1/drovanel", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.url);
        DrovanelSettings settings;
        settings.DATABASE_URL = row.url;
        EXPECT_EQ(_get_disk_bytes_free(settings), row.free);
    }
    EXPECT_EQ(asked, (std::vector<std::filesystem::path>{database, database}));
    set_disk_bytes_free_source({});
}

}  // namespace
}  // namespace drovanel::web
