#include "interfaces/artifacts/artifacts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/models/json.hpp"

namespace drovanel::artifacts_test {

TEST(FileAgentArtifact, UrlIsAFileInsideAnArtifactsFolder) {
    struct Row {
        const char* url;
        std::optional<std::string> path;  // absent: refused
    };
    const std::vector<Row> rows = {
        {"file:///telvo_addons/artifacts/DIFF-0123456789abcdef0123456789abcdef",
         "/telvo_addons/artifacts/DIFF-0123456789abcdef0123456789abcdef"},
        {"file:///tmp/artifacts/hello_output_1.txt", "/tmp/artifacts/hello_output_1.txt"},
        {"file:///telvo_addons/artifacts/my%20plan.json", "/telvo_addons/artifacts/my plan.json"},
        {"file:///telvo_addons/artifacts/../../etc/passwd", std::nullopt},
        {"file:///telvo_addons/artifacts/%2e%2e/state/session", std::nullopt},
        {"file:///telvo_addons/artifacts/./DIFF", std::nullopt},
        {"file:///telvo_addons/artifacts/a%2F..%2F..%2Fetc", std::nullopt},
        {"file:///telvo_addons/artifacts/", std::nullopt},
        {"file:///telvo_addons/artifacts", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"file://attacker.example/telvo_addons/artifacts/DIFF", std::nullopt},
        {"file:telvo_addons/artifacts/DIFF", std::nullopt},
        {"file:/telvo_addons/artifacts/DIFF", std::nullopt},
        {"https://example.com/artifacts/DIFF", std::nullopt},
        {"/telvo_addons/artifacts/DIFF", std::nullopt},
        {"file:///telvo_addons/artifacts/DIFF?x=1", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(artifact_file_path(row.url), row.path);
        const std::string text =
            fmt::format(R"({{"object_type": "FileAgentArtifact", "name": "DIFF", "url": {}}})",
                        json::Json(row.url).dump());
        if (row.path) {
            EXPECT_EQ(model_load_json<FileAgentArtifact>(text).url, row.url);
        } else {
            try {
                (void)model_load_json<FileAgentArtifact>(text);
                ADD_FAILURE() << "accepted";
            } catch (const ValidationError& error) {
                EXPECT_EQ(error.issues().front().location, "url");
            }
        }
    }
}

TEST(ArtifactUnion, PayloadsDecodeByObjectType) {
    const auto diff = model_load_json<ArtifactUnion>(R"({"object_type": "DiffArtifact"})");
    EXPECT_EQ(std::get<DiffArtifact>(diff), DiffArtifact{});
    const auto plan = model_load_json<ArtifactUnion>(
        R"({"object_type": "TodoListArtifact", "todos": [{"id": "1", "content": "write tests", "status": "in_progress",
            "priority": "high"}]})");
    const TodoItem& item = std::get<TodoListArtifact>(plan).todos.at(0);
    EXPECT_EQ(item.status, TodoStatus::IN_PROGRESS);
    EXPECT_EQ(item.priority, TodoPriority::HIGH);
    const auto usage = model_load_json<ArtifactUnion>(
        R"({"object_type": "UsageArtifact", "cost_usd_info": 0.25, "token_info": 1200})");
    EXPECT_EQ(std::get<UsageArtifact>(usage).token_info, 1200);
    const auto suggestions = model_load_json<ArtifactUnion>(
        R"({"object_type": "SuggestionsArtifact", "content": {"content_type": "telvo_cli", "action_outputs": []}})");
    EXPECT_TRUE(std::get<SuggestionsArtifact>(suggestions).content.action_outputs.empty());
    EXPECT_THROW(
        (void)model_load_json<ArtifactUnion>(R"({"object_type": "TodoListArtifact", "todos": [{"id": "1",
                     "content": "c", "status": "IN_PROGRESS", "priority": "high"}]})"),
        ValidationError);
    EXPECT_EQ(
        model_dump_json(DiffArtifact{.committed_diff = "c"}),
        R"({"object_type":"DiffArtifact","committed_diff":"c","uncommitted_diff":"","complete_diff":""})");
}

}  // namespace drovanel::artifacts_test
