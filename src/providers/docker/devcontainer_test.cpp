#include "providers/docker/devcontainer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/serialization/json5.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "providers/docker/image_build.hpp"
#include "providers/docker/image_tarball.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace {

using json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class DevcontainerDefinitionTest : public ::testing::Test {
  protected:
    // Settings are read with the data folder's defaults: never the user's own.
    static void SetUpTestSuite() { test::use_temporary_data_folder(); }
};

TEST_F(DevcontainerDefinitionTest, ReadsOnlyTheKeysTheBuildUses) {
    struct Row {
        std::string name;
        std::string text;
        std::optional<std::string> container_user;
        std::optional<std::string> dockerfile;
        std::string context;
        std::optional<std::string> image;
        bool has_hooks;
    };
    const std::vector<Row> rows = {
        {"JSON5 comments, unquoted keys and trailing commas",
         "// mine\n{containerUser: 'dev', build: {dockerfile: 'Dockerfile', context: '..',},}", "dev",
         "Dockerfile", "..", std::nullopt, false},
        {"context defaults to the definition's folder", R"({"build": {"dockerfile": "D"}})", std::nullopt,
         "D", ".", std::nullopt, false},
        {"empty texts count as absent",
         R"({"containerUser": "", "image": "", "build": {"dockerfile": "", "context": ""}})", std::nullopt,
         std::nullopt, ".", std::nullopt, false},
        {"image only, unknown keys ignored", R"({"image": "base:1", "features": {"x": 1}, "build": null})",
         std::nullopt, std::nullopt, ".", "base:1", false},
        {"empty hooks are no hooks", R"({"image": "b", "initializeCommand": []})", std::nullopt, std::nullopt,
         ".", "b", false},
        {"hooks kept as written", R"({"image": "b", "initializeCommand": {"a": "true"}})", std::nullopt,
         std::nullopt, ".", "b", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto definition = parse_devcontainer_definition(row.text, "/r/.devcontainer/devcontainer.json");
        EXPECT_EQ(definition.container_user, row.container_user);
        EXPECT_EQ(definition.dockerfile, row.dockerfile);
        EXPECT_EQ(definition.context, row.context);
        EXPECT_EQ(definition.image, row.image);
        EXPECT_EQ(definition.initialize_command.has_value(), row.has_hooks);
    }
}

TEST_F(DevcontainerDefinitionTest, RefusesWhatTheBuildCannotUse) {
    struct Row {
        std::string name;
        std::string text;
        bool is_syntax_error;
    };
    const std::vector<Row> rows = {
        {"not an object", "[1, 2]", false},
        {"image of the wrong type", R"({"image": 3})", false},
        {"build of the wrong type", R"({"build": "Dockerfile"})", false},
        {"dockerfile of the wrong type", R"({"build": {"dockerfile": ["D"]}})", false},
        {"containerUser of the wrong type", R"({"containerUser": {"name": "x"}})", false},
        {"broken JSON5", R"({"image": "b",,})", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.is_syntax_error) {
            EXPECT_THROW(parse_devcontainer_definition(row.text, "d.json"), json5::ParseError);
        } else {
            EXPECT_THROW(parse_devcontainer_definition(row.text, "d.json"), DevcontainerError);
        }
    }
}

TEST_F(DevcontainerDefinitionTest, HooksBecomeNamedArgumentVectorsInTheirOrder) {
    EXPECT_EQ(
        parse_initialize_command(Json("cd .devcontainer && bash ensure-mount-sources")),
        (std::vector<NamedCommand>{
            {"initializeCommand", {"/bin/sh", "-c", "cd .devcontainer && bash ensure-mount-sources"}}}));
    EXPECT_EQ(parse_initialize_command(Json::array({"echo", "$HOME *"})),
              (std::vector<NamedCommand>{{"initializeCommand", {"echo", "$HOME *"}}}));
    const Json object = json5::parse(R"({zeta: "make setup", alpha: ["./init.sh", "--fast"]})");
    EXPECT_EQ(parse_initialize_command(object),
              (std::vector<NamedCommand>{{"zeta", {"/bin/sh", "-c", "make setup"}},
                                         {"alpha", {"./init.sh", "--fast"}}}));

    for (const Json& bad : {Json(5), Json::array({"echo", 1}), json5::parse("{a: {b: 'c'}}")}) {
        SCOPED_TRACE(bad.dump());
        try {
            parse_initialize_command(bad);
            ADD_FAILURE() << "accepted";
        } catch (const TypeError& error) {
            EXPECT_THAT(error.what(), HasSubstr("is not a list or string"));
        }
    }
}

TEST_F(DevcontainerDefinitionTest, HooksRunInTheRepositoryRoot) {
    struct Row {
        std::string path;
        std::optional<std::string> working_folder;
        std::string repository;
    };
    const std::vector<Row> rows = {
        {"/r/.devcontainer/devcontainer.json", "/r", "/r"},
        {"/r/.devcontainer/python/devcontainer.json", "/r", "/r"},
        {"/r/.devcontainer.json", "/r", "/r"},
        {"/r/devcontainer.json", std::nullopt, "/r"},
        {"/r/config/dev.json", std::nullopt, "/r/config"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(get_devcontainer_repository_root(row.path), std::filesystem::path(row.repository));
        if (row.working_folder) {
            EXPECT_EQ(get_initialize_command_working_folder(row.path),
                      std::filesystem::path(*row.working_folder));
        } else {
            try {
                get_initialize_command_working_folder(row.path);
                ADD_FAILURE() << "accepted";
            } catch (const ImageConfigError& error) {
                EXPECT_EQ(std::string(error.what()), "devcontainer.json path is invalid " + row.path);
            }
        }
    }
}

TEST_F(DevcontainerDefinitionTest, LooksUpTheRepositorysDefinitionBeforeTheDefault) {
    test::TempDir repo;
    EXPECT_EQ(get_devcontainer_json_path_from_repo_or_default(repo.path()),
              get_default_devcontainer_json_path());
    test::write_text(repo.path() / "devcontainer.json", "{}");
    EXPECT_EQ(get_devcontainer_json_path_from_repo_or_default(repo.path()),
              repo.path() / "devcontainer.json");
    test::write_text(repo.path() / ".devcontainer" / "devcontainer.json", "{}");
    EXPECT_EQ(get_devcontainer_json_path_from_repo_or_default(repo.path()),
              repo.path() / ".devcontainer" / "devcontainer.json");
    EXPECT_TRUE(is_default_devcontainer_json_path(get_default_devcontainer_json_path()));
    EXPECT_FALSE(is_default_devcontainer_json_path(repo.path() / "devcontainer.json"));
}

TEST_F(DevcontainerDefinitionTest, AStoredDefaultThatIsGoneIsThisProgramsDefault) {
    test::TempDir repo;
    const auto own = repo.path() / ".devcontainer" / "devcontainer.json";
    test::write_text(own, "{}");
    const auto packaged = get_default_devcontainer_json_path();
    struct Row {
        std::string name;
        std::filesystem::path stored;
        std::filesystem::path resolved;
    };
    const std::vector<Row> rows = {
        {"a repository's own", own, own},
        {"this program's default", packaged, packaged},
        {"a removed source tree's default",
         "/gone/src/providers/docker/default_devcontainer/devcontainer.json", packaged},
        {"a removed installation's default",
         "/gone/share/drovanel/docker/default_devcontainer/devcontainer.json", packaged},
        // A repository's definition that is gone stays what it was: its build reports it.
        {"a removed repository's", "/gone/repo/.devcontainer/devcontainer.json",
         "/gone/repo/.devcontainer/devcontainer.json"},
        {"a removed folder named like the default's", "/gone/default_devcontainer/devcontainer.json",
         "/gone/default_devcontainer/devcontainer.json"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(resolve_stored_devcontainer_json_path(row.stored), row.resolved);
    }
}

TEST_F(DevcontainerDefinitionTest, TheDefaultImageIsDigestPinnedUnlessASettingReplacesIt) {
    const auto definition = read_devcontainer_definition(get_default_devcontainer_json_path());
    EXPECT_FALSE(definition.dockerfile.has_value());
    EXPECT_FALSE(definition.initialize_command.has_value());
    {
        test::ScopedEnvironment unset({{"DEFAULT_DEVCONTAINER_IMAGE", ""}});
        EXPECT_EQ(get_default_devcontainer_image_reference(), definition.image);
        EXPECT_EQ(extract_image_digest(get_default_devcontainer_image_reference()).size(), 64U);
    }
    test::ScopedEnvironment configured({{"DEFAULT_DEVCONTAINER_IMAGE", "local-base:1"}});
    EXPECT_EQ(get_default_devcontainer_image_reference(), "local-base:1");
}

TEST_F(DevcontainerDefinitionTest, HooksSeeNoVariableThatMayHoldACredential) {
    struct Row {
        std::string name;
        bool is_secret;
    };
    const std::vector<Row> rows = {
        {"ANTHROPIC_API_KEY", true},
        {"OPENAI_API_KEY", true},
        {"GITLAB_TOKEN_FOR_USER_REPOS", true},
        {"GITLAB_DEFAULT_TOKEN", true},
        {"SESSION_TOKEN", true},
        {"AWS_SECRET_ACCESS_KEY", true},
        {"AWS_BEARER_TOKEN_BEDROCK", true},
        {"PGPASSWORD", true},
        {"DATABASE_URL", true},
        {"SENTRY_DSN", true},
        {"SSH_AUTH_SOCK", true},
        {"npm_config__authToken", true},
        {"GITHUB_PAT", true},
        {"PATH", false},
        {"HOME", false},
        {"PWD", false},
        {"DOCKER_HOST", false},
        {"KEYBOARD_LAYOUT", false},
        {"PATTERN", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_secret_environment_variable(row.name), row.is_secret);
    }
}

TEST(BuildDockerImageCommandTest, HasItsFixedOrder) {
    const auto minimal = build_docker_image_command("/w/Dockerfile", "t:1", "/w", "/keys", {});
    EXPECT_THAT(
        std::vector<std::string>(minimal.begin(), minimal.begin() + 9),
        ElementsAre("docker", "buildx", "build", "--progress=plain",
                    "--output=type=docker,compression=uncompressed", "-f", "/w/Dockerfile", "-t", "t:1"));
    EXPECT_THAT(std::vector<std::string>(minimal.begin() + 13, minimal.end()),
                ElementsAre("--build-context", "ssh_keypair_dir=/keys", "/w"));

    const auto full = build_docker_image_command("/w/Dockerfile", "t:1", "/ctx", "/keys",
                                                 {.cached_repo_tarball_parent_directory = "/repo",
                                                  .disable_cache = true,
                                                  .base_image_tag = "base:2",
                                                  .container_user = "dev"});
    EXPECT_THAT(
        std::vector<std::string>(full.begin() + 9, full.end()),
        ElementsAre("--build-arg", ::testing::StartsWith("BUILT_FROM_DROVANEL_VERSION="), "--build-arg",
                    ::testing::StartsWith("BUILT_FROM_DROVANEL_GIT_HASH="), "--build-context",
                    "telvo_user_repo=/repo", "--build-context", "ssh_keypair_dir=/keys", "--build-arg",
                    "BASE_IMAGE=base:2", "--build-arg", "CONTAINER_USER=dev", "--no-cache", "/ctx"));

    const auto empty_user = build_docker_image_command("/w/D", "t", "/w", "/k", {.container_user = ""});
    EXPECT_THAT(empty_user, ::testing::Not(::testing::Contains(HasSubstr("CONTAINER_USER"))));
}

}  // namespace
}  // namespace drovanel
