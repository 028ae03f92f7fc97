#include "database/models/records.hpp"

#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "database/models/duration.hpp"
#include "interfaces/messages/message_types.hpp"
#include "test_support/failures.hpp"

namespace drovanel {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::failure_of;
using test::failure_text;

TEST(SavedAgentMessage, BuildTakesIdSourceAndPartialMarkFromTheMessage) {
    ChatInputUserMessage chat;
    chat.text = "hello";
    const TaskID task_id;
    const SavedAgentMessage saved = SavedAgentMessage::build(chat, task_id);
    EXPECT_EQ(saved.object_id, chat.message_id);
    EXPECT_EQ(saved.task_id, task_id);
    EXPECT_EQ(saved.source, AgentMessageSource::USER);
    EXPECT_FALSE(saved.is_partial);
    ASSERT_NE(saved.message.get_if<ChatInputUserMessage>(), nullptr);
    EXPECT_EQ(*saved.message.get_if<ChatInputUserMessage>(), chat);
    EXPECT_EQ(model_load<SavedAgentMessage>(model_dump(saved)), saved);
}

TEST(SavedAgentMessage, ARecordThatDisagreesWithItsMessageIsRefused) {
    ChatInputUserMessage chat;
    const Json good = model_dump(SavedAgentMessage::build(chat, TaskID()));
    const AgentMessageID other_id;
    struct Case {
        const char* name;
        const char* field;
        Json value;
        std::string expected;
    };
    const Case cases[] = {
        {"another id", "object_id", other_id.str(),
         "SavedAgentMessage object_id " + other_id.str() + " does not match message ID " +
             chat.message_id.str() + "."},
        {"another source", "source", "AGENT",
         "SavedAgentMessage source AGENT does not match message source USER."},
        {"marked partial", "is_partial", true,
         "SavedAgentMessage is_partial true does not match message type ChatInputUserMessage."},
        {"an ephemeral message", "message",
         Json{{"object_type", "StopAgentUserMessage"},
              {"message_id", AgentMessageID().str()},
              {"source", "USER"}},
         "'StopAgentUserMessage' found using 'object_type' is not a member of PersistentMessageTypes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json input = good;
        input[c.field] = c.value;
        std::exception_ptr failure = failure_of([&] { model_load<SavedAgentMessage>(input); });
        ASSERT_NE(exception_cast<ValidationError>(failure), nullptr) << failure_text(failure);
        EXPECT_NE(exception_text(failure).find(c.expected), std::string::npos) << exception_text(failure);
    }
}

TEST(Task, ParentTaskIdMustBeGivenEvenWhenAbsent) {
    Json task = {{"object_id", TaskID().str()},
                 {"organization_reference", "org"},
                 {"user_reference", "user"},
                 {"project_id", ProjectID().str()},
                 {"input_data", {{"object_type", "MustBeShutDownTaskInputsV1"}}}};
    std::exception_ptr failure = failure_of([&] { model_load<Task>(task); });
    ASSERT_NE(exception_cast<ValidationError>(failure), nullptr) << failure_text(failure);
    EXPECT_NE(exception_text(failure).find("parent_task_id"), std::string::npos) << exception_text(failure);

    task["parent_task_id"] = nullptr;
    const Task loaded = model_load<Task>(task);
    EXPECT_EQ(loaded.parent_task_id, std::nullopt);
    EXPECT_EQ(loaded.outcome, TaskState::QUEUED);
    EXPECT_EQ(loaded.current_state, std::nullopt);
}

TEST(TaskInputs, PeriodicInputsHaveTheirIntervalsAndReadBackAsTheirClass) {
    EXPECT_EQ(CleanupImagesInputsV1{}.interval, 10min);
    EXPECT_EQ(CacheReposInputsV1{}.interval, std::chrono::days(1));
    struct Case {
        TaskInputTypes input;
        std::string stored;
    };
    const Case cases[] = {
        {CleanupImagesInputsV1{}, R"({"object_type":"CleanupImagesInputsV1","interval":"PT10M"})"},
        {CacheReposInputsV1{}, R"({"object_type":"CacheReposInputsV1","interval":"P1D"})"},
        {MustBeShutDownTaskInputsV1{}, R"({"object_type":"MustBeShutDownTaskInputsV1"})"},
        {SendEmailTaskInputsV1{{}, "s", "m"},
         R"({"object_type":"SendEmailTaskInputsV1","subject":"s","message":"m"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(model_dump_json(c.input), c.stored);
        EXPECT_EQ(model_load_json<TaskInputTypes>(c.stored), c.input);
    }
    // An interval read from storage wins over the class's default.
    const auto input =
        model_load_json<TaskInputTypes>(R"({"object_type":"CleanupImagesInputsV1","interval":"PT1H"})");
    EXPECT_EQ(std::get<CleanupImagesInputsV1>(input).interval, 1h);
}

TEST(TaskInputs, TheAgentTaskReadsBackWithItsNestedConfigurationsAndState) {
    AgentTaskInputsV1 inputs;
    inputs.agent_config = ClaudeCodeSDKAgentConfig{};
    inputs.image_config = LocalDevcontainerImageConfig{{}, "/repo/.devcontainer/devcontainer.json"};
    inputs.environment_config = LocalDockerEnvironmentConfig{};
    inputs.available_secrets = std::vector<std::string>{"GH_TOKEN"};
    inputs.git_hash = "0123abcd";
    inputs.initial_branch = "main";
    inputs.is_git_state_clean = true;
    const std::string stored = model_dump_json(TaskInputTypes(inputs));
    const Json json = Json::parse(stored);
    EXPECT_EQ(json["object_type"], "AgentTaskInputsV1");
    EXPECT_EQ(json["image_config"]["object_type"], "LocalDevcontainerImageConfig");
    EXPECT_EQ(json["environment_config"]["server_port_by_name"], Json({{"sshd", 2222}, {"terminal", 80}}));
    EXPECT_EQ(model_load_json<TaskInputTypes>(stored), TaskInputTypes(inputs));

    // Absent optional fields may be left out; the image configuration may not.
    const auto minimal = model_load_json<TaskInputTypes>(
        R"({"object_type":"AgentTaskInputsV1","agent_config":{"object_type":"HelloAgentConfig"},)"
        R"("image_config":{"object_type":"LocalDockerImageConfig","dockerfile_path":"Dockerfile"},)"
        R"("git_hash":"h","initial_branch":"b","is_git_state_clean":false})");
    EXPECT_EQ(std::get<AgentTaskInputsV1>(minimal).environment_config, std::nullopt);
    EXPECT_EQ(std::get<AgentTaskInputsV1>(minimal).available_secrets, std::nullopt);
    std::exception_ptr failure = failure_of([&] {
        model_load_json<TaskInputTypes>(
            R"({"object_type":"AgentTaskInputsV1","agent_config":{"object_type":"HelloAgentConfig"},)"
            R"("git_hash":"h","initial_branch":"b","is_git_state_clean":false})");
    });
    ASSERT_NE(exception_cast<ValidationError>(failure), nullptr) << failure_text(failure);
    EXPECT_NE(exception_text(failure).find("image_config"), std::string::npos) << exception_text(failure);

    AgentTaskStateV1 state;
    state.image = LocalDockerImage{DockerImageID("sha256:abc"), ProjectID()};
    state.last_processed_message_id = AgentMessageID();
    state.task_repo_path = "/data/tasks/repo";
    const std::string stored_state = model_dump_json(TaskStateTypes(state));
    EXPECT_EQ(Json::parse(stored_state)["image"]["object_type"], "LocalDockerImage");
    EXPECT_EQ(model_load_json<TaskStateTypes>(stored_state), TaskStateTypes(state));
    EXPECT_EQ(model_load_json<TaskStateTypes>(R"({"object_type":"AgentTaskStateV1"})"),
              TaskStateTypes(AgentTaskStateV1{}));
}

TEST(IsoDuration, WritesAndReadsIso8601Durations) {
    struct Case {
        std::chrono::microseconds value;
        const char* text;
    };
    const Case cases[] = {
        {0us, "PT0S"},
        {10min, "PT10M"},
        {std::chrono::days(1), "P1D"},
        {std::chrono::days(2) + 3h + 4min + 5s, "P2DT3H4M5S"},
        {1500ms, "PT1.5S"},
        {1us, "PT0.000001S"},
        {-90s, "-PT1M30S"},
        {std::chrono::microseconds(std::numeric_limits<std::int64_t>::min()), "-P106751991DT4H54.775808S"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_iso8601_duration(c.value), c.text);
        EXPECT_EQ(parse_iso8601_duration(c.text), c.value);
    }
    EXPECT_EQ(parse_iso8601_duration("P2W"), std::chrono::days(14));
    EXPECT_EQ(parse_iso8601_duration("PT0.1234567S"), 123456us);
    for (const char* bad :
         {"", "P", "PT", "10M", "P1Y", "P1M", "PT1D", "P1H", "PT1S2M", "PT1.S", "PT.5S", "P1.5D", "PT1M1M",
          "P99999999999999999999D", "P106751992D", "PT1 S", "-", "--PT1S", "PT1.0000000001S"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parse_iso8601_duration(bad), std::nullopt);
    }
}

}  // namespace
}  // namespace drovanel
