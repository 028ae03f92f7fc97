#include "services/task_service/base_task_service.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interfaces/messages/message_types.hpp"
#include "test_support/failures.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::base_task_service_test {

using test::failure_of;

// Only the artifact operations are used: they need no other service.
class ArtifactOnlyTaskService final : public BaseTaskService {
  public:
    explicit ArtifactOnlyTaskService(const std::filesystem::path& task_sync_dir)
        : BaseTaskService(std::make_shared<ConcurrencyGroup>("task_service"), DrovanelSettings{}, nullptr,
                          nullptr, nullptr, nullptr, nullptr, task_sync_dir, nullptr) {}
    void on_restore_task(const Task&) override {}
};

TEST(TaskArtifacts, OnlyAPlainFileNameNamesAnArtifact) {
    test::TempDir folder;
    ArtifactOnlyTaskService service(folder.path());
    const TaskID task_id;
    struct Case {
        std::string name;
        bool is_accepted;
    };
    const std::vector<Case> cases = {
        {"tmux_output.txt", true},
        {"..hidden", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/etc/passwd", false},
        {"../escape", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE("name \"" + row.name + "\"");
        const std::exception_ptr url_failure =
            failure_of([&] { (void)service.get_artifact_file_url(task_id, row.name); });
        const std::exception_ptr write_failure =
            failure_of([&] { service.set_artifact_file_data(task_id, row.name, "data"); });
        EXPECT_EQ(exception_cast<InvalidTaskOperation>(url_failure) == nullptr, row.is_accepted);
        EXPECT_EQ(exception_cast<InvalidTaskOperation>(write_failure) == nullptr, row.is_accepted);
        if (!row.is_accepted) continue;
        const std::filesystem::path path = folder.path() / task_id.str() / row.name;
        EXPECT_EQ(service.get_artifact_file_url(task_id, row.name), "file://" + path.string());
        std::ifstream file(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "data");
    }
    // Only the accepted names wrote anything, and nothing outside the task's folder.
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
        written.push_back(entry.path().lexically_relative(folder.path()).string());
    }
    std::ranges::sort(written);
    EXPECT_EQ(written, (std::vector<std::string>{task_id.str(), task_id.str() + "/..hidden",
                                                 task_id.str() + "/tmux_output.txt"}));
}

TEST(TaskArtifacts, WritingAgainReplacesTheContentWithBytesAsGiven) {
    test::TempDir folder;
    ArtifactOnlyTaskService service(folder.path());
    const TaskID task_id;
    service.set_artifact_file_data(task_id, "diff.json", "a much longer first content");
    const std::string bytes("\x00\xff\n", 3);
    service.set_artifact_file_data(task_id, "diff.json", bytes);
    std::ifstream file(folder.path() / task_id.str() / "diff.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), bytes);
}

// The trace record of a published message shows no secret: credentials and tokens are masked, and
// so is the terminal token in a server's URL.
TEST(PublishedMessageLog, SecretsAndTheTerminalTokenAreRedacted) {
    struct Case {
        std::string name;
        AnyMessage message;
        std::string secret;
        std::string kept;
    };
    SetProjectConfigurationDataUserMessage project;
    project.gitlab_token = Secret("glpat-secret-token");
    project.gitlab_url = "https://gitlab.example/mirror.git";
    SetUserConfigurationDataUserMessage user;
    user.anthropic_credentials = AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-secret")};
    ServerReadyAgentMessage first_query;
    first_query.name = "terminal";
    first_query.url = "http://127.0.0.1:7681/?auth=terminal-token&arg=1";
    ServerReadyAgentMessage later_query;
    later_query.name = "terminal";
    later_query.url = "http://127.0.0.1:7681/ws?arg=1&auth=terminal-token#top";
    const std::vector<Case> cases = {
        {"project configuration", project, "glpat-secret-token", "https://gitlab.example/mirror.git"},
        {"user configuration", user, "sk-ant-secret", "AnthropicApiKey"},
        {"server url, first parameter", first_query, "terminal-token",
         "http://127.0.0.1:7681/?auth=[redacted]&arg=1"},
        {"server url, later parameter", later_query, "terminal-token",
         "http://127.0.0.1:7681/ws?arg=1&auth=[redacted]#top"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string logged = redacted_message_json(row.message);
        EXPECT_EQ(logged.find(row.secret), std::string::npos) << logged;
        EXPECT_NE(logged.find(row.kept), std::string::npos) << logged;
    }
}

}  // namespace drovanel::base_task_service_test
