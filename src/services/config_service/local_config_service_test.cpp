#include "services/config_service/local_config_service.hpp"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/gitlab/gitlab_management.hpp"
#include "config/user_config_file.hpp"
#include "core/models/json.hpp"
#include "test_support/config_service.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {
namespace {

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

unsigned file_mode(const std::filesystem::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 0777;
}

// Runs `body` inside a started service.
void with_service(const std::function<void(LocalConfigService&)>& body, LocalConfigServiceOptions options) {
    AnthropicOauthSignIn sign_in;
    options.oauth_sign_in = &sign_in;
    LocalConfigService service(std::make_shared<ConcurrencyGroup>("config_service"), std::move(options));
    service.run([&] { body(service); });
}

void with_service(const test::ConfigFiles& files, const std::function<void(LocalConfigService&)>& body) {
    with_service(body, files.options());
}

}  // namespace

TEST(LocalConfigServiceSecrets, FileEntriesMergeWithTheGitlabTokenOfTheEnvironment) {
    test::ConfigFiles files;
    write_file(files.secrets(), "A=1\n");
    const test::ScopedEnvironment environment{{std::string(GITLAB_TOKEN_NAME), "glpat-env"}};
    with_service(files, [&](LocalConfigService& service) {
        const auto all = service.get_user_secrets();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all.at("A").unwrap(), "1");
        EXPECT_EQ(all.at(std::string(GITLAB_TOKEN_NAME)).unwrap(), "glpat-env");
        const auto some = service.get_user_secrets(std::vector<std::string>{"A", "B"});
        ASSERT_EQ(some.size(), 1u);
        EXPECT_EQ(some.at("A").unwrap(), "1");
    });
}

TEST(LocalConfigServiceSecrets, SavedValuesReadBackAndTheFileIsPrivate) {
    test::ConfigFiles files;
    write_file(files.secrets(), "# mine\nKEEP=yes\nTOKEN=old\n");
    ::chmod(files.secrets().c_str(), 0644);
    with_service(files, [&](LocalConfigService& service) {
        const std::string hard = "it's \"hard\" \\ = #x\nsecond line ";
        service.set_user_secrets({{"TOKEN", Secret(hard)}, {"NEW", std::string("plain")}});
        EXPECT_EQ(file_mode(files.secrets()), 0600u);
        EXPECT_TRUE(test::read_file(files.secrets()).starts_with("# mine\nKEEP=yes\n"));
        const auto secrets = service.get_user_secrets();
        EXPECT_EQ(secrets.at("TOKEN").unwrap(), hard);
        EXPECT_EQ(secrets.at("NEW").unwrap(), "plain");
        EXPECT_EQ(secrets.at("KEEP").unwrap(), "yes");

        const std::string before = test::read_file(files.secrets());
        EXPECT_THROW(service.set_user_secrets({{"OK", std::string("1")}, {"BAD NAME", std::string("2")}}),
                     ValueError);
        EXPECT_EQ(test::read_file(files.secrets()), before);
    });
}

TEST(LocalConfigServiceCredentials, BedrockKeyIsLoadedAndRewrittenUnchangedWithoutRefreshThread) {
    test::ConfigFiles files;
    const std::string text =
        R"({"anthropic": {"object_type": "AWSBedrockApiKey", "bedrock_api_key": "bedrock-1"}})";
    write_file(files.credentials(), text);
    with_service(files, [&](LocalConfigService& service) {
        const auto credentials = service.get_anthropic_credentials();
        ASSERT_TRUE(credentials.has_value());
        EXPECT_EQ(std::get<AWSBedrockApiKey>(*credentials).bedrock_api_key.unwrap(), "bedrock-1");
        EXPECT_FALSE(service.has_token_refresh_thread());
        EXPECT_EQ(test::read_file(files.credentials()), text);
        EXPECT_EQ(file_mode(files.credentials()), 0600u);
    });
}

TEST(LocalConfigServiceCredentials, StartFallsBackToTheConfiguredKeyWhenTheFileIsUnusable) {
    struct Row {
        std::string name;
        std::optional<std::string> file;
    };
    const std::vector<Row> rows = {
        {"missing file", std::nullopt},
        {"invalid JSON", "{not json"},
        {"unknown kind", R"({"anthropic": {"object_type": "Other"}})"},
    };
    UserConfig config = get_default_user_config_instance();
    config.anthropic_api_key = Secret("sk-from-config");
    set_user_config_instance(config);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::ConfigFiles files;
        if (row.file) write_file(files.credentials(), *row.file);
        with_service(files, [&](LocalConfigService& service) {
            const auto credentials = service.get_anthropic_credentials();
            ASSERT_TRUE(credentials.has_value());
            const auto& key = std::get<AnthropicApiKey>(*credentials);
            EXPECT_EQ(key.anthropic_api_key.unwrap(), "sk-from-config");
            EXPECT_FALSE(key.generated_from_oauth);
            EXPECT_EQ(
                test::read_file(files.credentials()),
                R"({"anthropic": {"object_type": "AnthropicApiKey", "anthropic_api_key": "sk-from-config", )"
                R"("generated_from_oauth": false}})");
        });
    }
    set_user_config_instance(std::nullopt);
}

TEST(LocalConfigServiceCredentials, RemoveDeletesTheFile) {
    test::ConfigFiles files;
    with_service(files, [&](LocalConfigService& service) {
        service.set_anthropic_credentials(AnthropicApiKey{.anthropic_api_key = Secret("k")});
        ASSERT_TRUE(std::filesystem::exists(files.credentials()));
        service.remove_anthropic_credentials();
        EXPECT_FALSE(std::filesystem::exists(files.credentials()));
        EXPECT_FALSE(service.get_anthropic_credentials().has_value());
        service.remove_anthropic_credentials();  // nothing left to remove is fine
    });
}

// What the global watchers are told after a change of the files under ~/.claude.
TEST(LocalConfigServiceWatchers, ClaudeFileChangesReachTheGlobalWatchers) {
    using Check = std::function<bool(const ClaudeGlobalConfiguration&)>;
    struct Row {
        std::string name;
        std::function<void(const test::ConfigFiles&)> prepare;  // before the start
        std::function<void(const test::ConfigFiles&)> change;
        Check expected;
    };
    const auto settings_are = [](json::Json value) -> Check {
        return [value](const ClaudeGlobalConfiguration& config) { return config.settings == value; };
    };
    const std::vector<Row> rows = {
        {"in-place write", [](const auto&) {},
         [](const auto& files) { write_file(files.claude() / "settings.json", R"({"model": "a"})"); },
         settings_are(json::Json{{"model", "a"}})},
        {"rename over", [](const auto& files) { write_file(files.claude() / "settings.json", "{}"); },
         [](const auto& files) {
             write_file(files.claude() / "settings.json.tmp", R"({"model": "b"})");
             std::filesystem::rename(files.claude() / "settings.json.tmp", files.claude() / "settings.json");
         },
         settings_are(json::Json{{"model", "b"}})},
        {"new subagent in a sub-folder", [](const auto&) {},
         [](const auto& files) {
             write_file(files.claude() / "agents" / "team" / "reviewer.md", "# reviewer");
         },
         [](const ClaudeGlobalConfiguration& config) {
             return config.subagents && config.subagents->count("reviewer.md") == 1 &&
                    config.subagents->at("reviewer.md") == "# reviewer";
         }},
        {"deleted file",
         [](const auto& files) { write_file(files.claude() / "settings.json", R"({"x": 1})"); },
         [](const auto& files) { std::filesystem::remove(files.claude() / "settings.json"); },
         [](const ClaudeGlobalConfiguration& config) { return !config.settings.has_value(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::ConfigFiles files;
        row.prepare(files);
        // Outlives the service, whose observer thread may still call the watcher while it stops.
        test::Inbox<GlobalAnthropicConfiguration> seen;
        with_service(files, [&](LocalConfigService& service) {
            service.register_global_anthropic_configuration_watcher(
                [&](const GlobalAnthropicConfiguration& config) { seen.push(config); });
            row.change(files);
            EXPECT_TRUE(seen.wait_for([&](const GlobalAnthropicConfiguration& config) {
                return config.claude_config && row.expected(*config.claude_config);
            }));
            EXPECT_TRUE(row.expected(*service.get_global_anthropic_configuration().claude_config));
        });
    }
}

TEST(LocalConfigServiceWatchers, SameSubagentNameInTwoFoldersGivesOneEntry) {
    test::ConfigFiles files;
    write_file(files.claude() / "agents" / "a" / "helper.md", "one");
    write_file(files.claude() / "agents" / "b" / "helper.md", "two");
    write_file(files.claude() / "agents" / "notes.txt", "not a subagent");
    with_service(files, [&](LocalConfigService& service) {
        const auto subagents = service.get_global_anthropic_configuration().claude_config->subagents;
        ASSERT_TRUE(subagents.has_value());
        ASSERT_EQ(subagents->size(), 1u);
        EXPECT_TRUE(subagents->at("helper.md") == "one" || subagents->at("helper.md") == "two");
    });
}

TEST(LocalConfigServiceWatchers, FailingCallbackIsLoggedAndTheOthersStillRun) {
    test::ConfigFiles files;
    test::LogCapture log;
    test::Inbox<GlobalAnthropicConfiguration> seen;
    with_service(files, [&](LocalConfigService& service) {
        service.register_global_anthropic_configuration_watcher(
            [](const GlobalAnthropicConfiguration&) { throw ValueError("watcher broke"); });
        service.register_global_anthropic_configuration_watcher(
            [&](const GlobalAnthropicConfiguration& config) { seen.push(config); });
        write_file(files.claude() / "settings.json", R"({"n": 1})");
        EXPECT_TRUE(
            seen.wait_for([](const auto& config) { return config.claude_config->settings.has_value(); }));
    });
    const auto messages = log.messages();
    EXPECT_NE(
        std::find(messages.begin(), messages.end(), "Error in user config watcher callback: watcher broke"),
        messages.end());
}

TEST(LocalConfigServiceWatchers, ProjectWatcherIsCalledAtOnceAndOnEveryChange) {
    test::ConfigFiles files;
    const auto workspace = files.folder.path() / "repo";
    std::filesystem::create_directories(workspace);  // no .claude folder yet
    test::Inbox<ProjectConfiguration> seen;
    test::Inbox<GlobalAnthropicConfiguration> global;
    with_service(files, [&](LocalConfigService& service) {
        service.register_global_anthropic_configuration_watcher(
            [&](const GlobalAnthropicConfiguration& config) { global.push(config); });
        service.register_project_configuration_watcher(
            ProjectID(), workspace / "", [&](const ProjectConfiguration& config) { seen.push(config); });
        ASSERT_EQ(seen.items().size(), 1u);
        EXPECT_FALSE(seen.items()[0].claude_workspace_settings.has_value());  // loaded, and missing
        EXPECT_TRUE(std::filesystem::is_directory(workspace / ".claude"));

        write_file(workspace / ".claude" / "settings.local.json", R"({"permissions": {}})");
        EXPECT_TRUE(seen.wait_for([](const ProjectConfiguration& config) {
            return config.claude_workspace_settings == json::Json{{"permissions", json::Json::object()}};
        }));
        // A change of workspace settings is announced globally as well.
        EXPECT_TRUE(global.wait_for([](const auto&) { return true; }));
    });
}

}  // namespace drovanel
