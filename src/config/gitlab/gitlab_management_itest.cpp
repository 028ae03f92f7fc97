#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/gitlab/gitlab_management.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/serialization/tuple_serializer.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {
namespace gitlab_management_itest_detail {

using namespace std::chrono_literals;

const GitlabProjectReference kReference{.subgroup = "mirrors/team", .project_name = "repo"};

std::string project_json(std::string_view path, std::string_view extra = "") {
    return fmt::format(R"({{"id": 42, "path_with_namespace": "{}"{}}})", path, extra);
}

// A stand-in GitLab and the environment that points the client at it.
class GitlabStandIn : public ::testing::Test {
  protected:
    test::HttpStandIn server;
    test::ScopedEnvironment environment{{std::string(GITLAB_TOKEN_NAME), "glpat-Secret123"},
                                        {std::string(kGitlabUrlName), server.base_url()}};

    template <class Body>
    void with_client(Body&& body) {
        gitlab_client_from_environment(std::forward<Body>(body));
    }
};

}  // namespace gitlab_management_itest_detail

using gitlab_management_itest_detail::GitlabStandIn;
using gitlab_management_itest_detail::kReference;
using gitlab_management_itest_detail::project_json;

TEST_F(GitlabStandIn, MissingOrEmptyTokenFailsBeforeAnyRequest) {
    for (const char* token : std::initializer_list<const char*>{"", nullptr}) {
        SCOPED_TRACE(token ? "empty" : "unset");
        const test::ScopedEnvironment no_token{{std::string(GITLAB_TOKEN_NAME), token ? token : ""}};
        if (!token) ::unsetenv(std::string(GITLAB_TOKEN_NAME).c_str());
        try {
            gitlab_client_from_environment([](const GitlabClient&) { FAIL() << "a client without token"; });
            FAIL() << "no failure";
        } catch (const GitlabTokenMissingError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "GITLAB_TOKEN_FOR_USER_REPOS environment variable is not set");
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(GitlabStandIn, ExistingProjectIsLeftAloneWhateverTheDescription) {
    server.script({.body = project_json("mirrors/team/repo")});
    with_client([](const GitlabClient& gl) {
        ensure_gitlab_project_exists(gl, kReference, "private", "other text");
    });
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/v4/projects/mirrors%2Fteam%2Frepo");
    EXPECT_EQ(requests[0].headers.at("private-token"), "glpat-Secret123");
}

TEST_F(GitlabStandIn, MissingProjectIsCreatedInItsGroup) {
    server.script({.status = 404, .body = R"({"message": "404 Project Not Found"})"});
    server.script({.body = R"({"id": 7, "full_path": "mirrors/team"})"});
    server.script({.status = 201, .body = project_json("mirrors/team/repo")});
    test::LogCapture capture;
    with_client([](const GitlabClient& gl) { ensure_gitlab_project_exists(gl, kReference); });

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[1].target, "/api/v4/groups/mirrors%2Fteam");
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].target, "/api/v4/projects");
    EXPECT_EQ(
        json::Json::parse(requests[2].body),
        json::Json::parse(R"({"name": "repo", "path": "repo", "namespace_id": 7, "visibility": "private",
                                    "initialize_with_readme": false, "description": "Repository for repo"})"));
    const auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Repository mirrors/team/repo does not exist, so we will proceed with creating it."),
              messages.end());
    EXPECT_NE(
        std::find(messages.begin(), messages.end(), "Successfully created repository: mirrors/team/repo"),
        messages.end());
}

TEST_F(GitlabStandIn, PathMismatchesAndOtherApiErrorsReachTheCaller) {
    server.script({.body = project_json("mirrors/team/Repo-renamed")});
    server.script({.status = 401, .body = R"({"message": "401 Unauthorized"})"});
    server.script({.status = 404});
    server.script({.status = 404});
    with_client([](const GitlabClient& gl) {
        try {
            ensure_gitlab_project_exists(gl, kReference);
            FAIL() << "a different project was taken for the reference";
        } catch (const AssertionError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Repository path mismatch: mirrors/team/Repo-renamed != mirrors/team/repo");
        }
        try {
            ensure_gitlab_project_exists(gl, kReference);
            FAIL() << "an authentication failure was taken for a missing project";
        } catch (const GitlabApiError& error) {
            EXPECT_EQ(error.status(), 401);
            EXPECT_EQ(std::string(error.what()).find("glpat-Secret123"), std::string::npos);
        }
        // A missing group is no missing project: it passes through.
        EXPECT_THROW(ensure_gitlab_project_exists(gl, kReference), GitlabNotFoundError);
    });
}

TEST_F(GitlabStandIn, ExistenceIgnoresProjectsWaitingForDeletion) {
    struct Row {
        const char* name;
        test::StandInAnswer answer;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"live", {.body = project_json("mirrors/team/repo", R"(, "marked_for_deletion_at": null)")}, true},
        {"marked for deletion",
         {.body = project_json("mirrors/team/repo", R"(, "marked_for_deletion_at": "2025-01-02")")},
         false},
        {"missing", {.status = 404, .body = R"({"message": "404 Project Not Found"})"}, false},
    };
    with_client([&](const GitlabClient& gl) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            server.script(row.answer);
            EXPECT_EQ(is_project_already_existing(gl, kReference), row.expected);
        }
        server.script({.status = 500, .body = "oops"});
        EXPECT_THROW(is_project_already_existing(gl, kReference), GitlabApiError);
    });
}

TEST_F(GitlabStandIn, DeletionLooksTheProjectUpFirst) {
    server.script({.body = project_json("mirrors/team/repo")});
    server.script({.status = 202, .body = R"({"message": "202 Accepted"})"});
    server.script({.status = 404});
    with_client([](const GitlabClient& gl) {
        delete_gitlab_project(gl, kReference);
        EXPECT_THROW(delete_gitlab_project(gl, kReference), GitlabNotFoundError);
    });
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].target, "/api/v4/projects/42");
}

TEST_F(GitlabStandIn, ServerUrlWithCredentialsIsLoggedRedacted) {
    const std::string url =
        "http://deploy:hunter2@" + server.base_url().substr(std::string("http://").size());
    const test::ScopedEnvironment with_credentials{{std::string(kGitlabUrlName), url}};
    test::LogCapture capture;
    with_client([](const GitlabClient&) {});
    const auto messages = capture.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Using GitLab URL: http://[redacted]@" + server.base_url().substr(7));
    for (const auto& message : messages) EXPECT_EQ(message.find("hunter2"), std::string::npos);
}

TEST(GitlabUrls, TokensGoOnlyWhereAsked) {
    EXPECT_EQ(get_gitlab_remote_url_without_token(kReference), "https://gitlab.com/mirrors/team/repo.git");
    const Secret token("glpat-Secret123");
    const Secret with_token = get_gitlab_remote_url_with_token(token, kReference);
    EXPECT_EQ(with_token.unwrap(), "https://oauth2:glpat-Secret123@gitlab.com/mirrors/team/repo.git");
    EXPECT_EQ(fmt::format("{}", with_token), "[redacted]");
    EXPECT_EQ(inject_token_into_url("https://gitlab.example.com/g/p.git", token).unwrap(),
              "https://oauth2:glpat-Secret123@gitlab.example.com/g/p.git");

    struct Row {
        const char* name;
        const char* url;
    };
    const std::vector<Row> refused = {
        {"no TLS", "http://gitlab.com/g/p.git"},
        {"already has a token", "https://oauth2:glpat-Old999@gitlab.com/g/p.git"},
        {"ssh", "git@gitlab.com:g/p.git"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        try {
            inject_token_into_url(row.url, token);
            FAIL() << "accepted";
        } catch (const AssertionError& error) {
            const std::string text = error.what();
            EXPECT_EQ(text.find("glpat-Old999"), std::string::npos) << text;
            EXPECT_EQ(text.find("glpat-Secret123"), std::string::npos) << text;
        }
    }
}

TEST(GitlabProjectReference, FieldsComeFromArgumentsOrTheEnvironment) {
    const SettingsSource source({{"SUBGROUP", "from/env"}, {"project_name", "env-repo"}});
    EXPECT_EQ(GitlabProjectReference::from_source(std::nullopt, std::nullopt, source),
              (GitlabProjectReference{"from/env", "env-repo"}));
    EXPECT_EQ(GitlabProjectReference::from_source("given", std::nullopt, source),
              (GitlabProjectReference{"given", "env-repo"}));
    EXPECT_EQ(GitlabProjectReference::from_source("given", std::nullopt, source).path_with_namespace(),
              "given/env-repo");
    EXPECT_THROW(GitlabProjectReference::from_source(std::nullopt, std::nullopt, SettingsSource()),
                 ValidationError);
    const auto again = kDeserializer.deserialize_from_dict_with_type<GitlabProjectReference>(
        kSerializer.serialize_to_dict(kReference));
    EXPECT_EQ(again, kReference);
}

}  // namespace drovanel
