#include "interfaces/messages/runner_messages.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interfaces/messages/message_types.hpp"
#include "test_support/messages.hpp"

namespace drovanel::runner_messages_test {

using ::testing::HasSubstr;

TEST(SnapshotMessages, ASnapshotWithNeitherImageNorRequestIsSettledAndHasNoError) {
    const AnyMessage message = decode_message_json<PersistentMessageTypes>(
        R"({"objectType": "AgentSnapshotRunnerMessage", "image": null, "forUserMessageId": null})");
    const auto* snapshot = message.get_if<AgentSnapshotRunnerMessage>();
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->image, std::nullopt);
    EXPECT_EQ(snapshot->for_user_message_id, std::nullopt);
    EXPECT_TRUE(snapshot->is_settled);
    EXPECT_EQ(snapshot->error, std::nullopt);
    EXPECT_EQ(message.base().source, AgentMessageSource::RUNNER);
    EXPECT_FALSE(is_ephemeral(message));
}

// Fields that may be null must still be given: a runner that forgot one is told so.
TEST(RunnerMessages, FieldsThatMayBeNullMustStillBeGiven) {
    const std::string user_message = AgentMessageID().str();
    const json::Json check = {{"command", "make test"}, {"name", "unit"}};
    struct Row {
        const char* name;
        json::Json input;
        const char* expected;  // "decoded" or a fragment of the refusal
    };
    const std::vector<Row> rows = {
        {"snapshot without image",
         {{"object_type", "AgentSnapshotRunnerMessage"}, {"for_user_message_id", nullptr}},
         "image\n  Field required"},
        {"snapshot without its request",
         {{"object_type", "AgentSnapshotRunnerMessage"}, {"image", nullptr}},
         "for_user_message_id\n  Field required"},
        {"snapshot failure with null reason",
         {{"object_type", "AgentSnapshotFailureRunnerMessage"},
          {"for_user_message_id", user_message},
          {"failure_reason", nullptr}},
         "decoded"},
        {"snapshot failure without reason",
         {{"object_type", "AgentSnapshotFailureRunnerMessage"}, {"for_user_message_id", user_message}},
         "failure_reason\n  Field required"},
        {"crash with null exit code and URL",
         {{"object_type", "AgentCrashedRunnerMessage"},
          {"exit_code", nullptr},
          {"full_output_url", nullptr},
          {"error", test::stored_error("disk full")}},
         "decoded"},
        {"crash without exit code",
         {{"object_type", "AgentCrashedRunnerMessage"},
          {"full_output_url", nullptr},
          {"error", test::stored_error("disk full")}},
         "exit_code\n  Field required"},
        {"crash with a null error",
         {{"object_type", "AgentCrashedRunnerMessage"},
          {"exit_code", 1},
          {"full_output_url", nullptr},
          {"error", nullptr}},
         "error"},
        {"kill without URL",
         {{"object_type", "KilledAgentRunnerMessage"}},
         "full_output_url\n  Field required"},
        {"kill with a URL that is none",
         {{"object_type", "KilledAgentRunnerMessage"}, {"full_output_url", "not a url"}},
         "full_output_url\n  Input should be a valid URL"},
        {"environment crash without URL",
         {{"object_type", "EnvironmentCrashedRunnerMessage"}, {"error", test::stored_error("disk full")}},
         "full_output_url\n  Field required"},
        {"unexpected error with a file URL",
         {{"object_type", "UnexpectedErrorRunnerMessage"},
          {"error", test::stored_error("disk full")},
          {"full_output_url", "file:///tmp/task.log"}},
         "decoded"},
        {"restart without error",
         {{"object_type", "EnvironmentRestartedRunnerMessage"}, {"message", "restarted"}},
         "error\n  Field required"},
        {"warning with a null error",
         {{"object_type", "WarningRunnerMessage"}, {"error", nullptr}, {"message", "slow"}},
         "decoded"},
        {"warning without error",
         {{"object_type", "WarningRunnerMessage"}, {"message", "slow"}},
         "error\n  Field required"},
        {"check launched without snapshot",
         {{"object_type", "CheckLaunchedRunnerMessage"},
          {"user_message_id", user_message},
          {"check", check},
          {"run_id", RunID().str()}},
         "snapshot\n  Field required"},
        {"check finished with null exit code",
         {{"object_type", "CheckFinishedRunnerMessage"},
          {"user_message_id", user_message},
          {"check", check},
          {"run_id", RunID().str()},
          {"exit_code", nullptr},
          {"finished_reason", "TIMEOUT"},
          {"archival_reason", ""}},
         "decoded"},
        {"check finished without exit code",
         {{"object_type", "CheckFinishedRunnerMessage"},
          {"user_message_id", user_message},
          {"check", check},
          {"run_id", RunID().str()},
          {"finished_reason", "TIMEOUT"},
          {"archival_reason", ""}},
         "exit_code\n  Field required"},
        {"task status of an unknown state",
         {{"object_type", "TaskStatusRunnerMessage"}, {"outcome", "PAUSED"}},
         "outcome"},
        {"resume with only its chat message",
         {{"object_type", "ResumeAgentResponseRunnerMessage"}, {"for_user_message_id", user_message}},
         "decoded"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_THAT(test::decode_failure(row.input), HasSubstr(row.expected));
    }
}

TEST(EnvironmentCreated, TheEnvironmentIsReadByItsClassAndAnUnknownClassIsRefused) {
    const ProjectID project;
    struct Row {
        const char* object_type;
        json::Json environment;
        std::size_t index;  // in EnvironmentTypes
    };
    const std::vector<Row> rows = {
        {"DockerEnvironment",
         {{"object_type", "DockerEnvironment"},
          {"environment_id", "4f1c2a"},
          {"project_id", project.str()},
          {"server_port_by_name", {{"sshd", 49153}}},
          {"config", {{"object_type", "LocalDockerEnvironmentConfig"}}},
          {"container_user", "dev"},
          {"container_user_home", "/home/dev"}},
         0},
        {"LocalEnvironment",
         {{"objectType", "LocalEnvironment"},
          {"environmentId", "/tmp/sandbox"},
          {"projectId", project.str()},
          {"config", {{"objectType", "LocalEnvironmentConfig"}}}},
         1},
        {"ModalEnvironment",
         {{"object_type", "ModalEnvironment"},
          {"environment_id", "sb-9"},
          {"project_id", project.str()},
          {"app_name", "drovanel-app"},
          {"config", {{"object_type", "ModalEnvironmentConfig"}}}},
         2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.object_type);
        const AnyMessage message = decode_message(
            {{"object_type", "EnvironmentCreatedRunnerMessage"}, {"environment", row.environment}});
        const auto* created = message.get_if<EnvironmentCreatedRunnerMessage>();
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(created->environment.index(), row.index);
        EXPECT_EQ(environment_id_of(created->environment).index(), row.index);
        EXPECT_TRUE(is_ephemeral(message));
    }
    json::Json unknown = rows[1].environment;
    unknown["objectType"] = "KubernetesEnvironment";
    EXPECT_THAT(
        test::decode_failure({{"object_type", "EnvironmentCreatedRunnerMessage"}, {"environment", unknown}}),
        HasSubstr("'KubernetesEnvironment'"));
    EXPECT_THAT(test::decode_failure({{"object_type", "EnvironmentCreatedRunnerMessage"}}),
                HasSubstr("environment\n  Field required"));
}

}  // namespace drovanel::runner_messages_test
