#include "interfaces/messages/agent_messages.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/messages/message_types.hpp"
#include "test_support/messages.hpp"

namespace drovanel::agent_messages_test {

using ::testing::HasSubstr;

TEST(RequestCompletions, WhetherAnErrorIsCarriedIsFixedByTheClass) {
    struct Row {
        const char* object_type;
        const char* error;     // "absent", "null" or "given"
        const char* expected;  // "decoded" or a fragment of the refusal
    };
    const std::vector<Row> rows = {
        {"RequestSuccessAgentMessage", "absent", "decoded"},
        {"RequestSuccessAgentMessage", "null", "decoded"},
        {"RequestSuccessAgentMessage", "given", "Input should be None"},
        {"RequestSkippedAgentMessage", "absent", "decoded"},
        {"RequestSkippedAgentMessage", "null", "decoded"},
        {"RequestSkippedAgentMessage", "given", "Input should be None"},
        {"RequestFailureAgentMessage", "absent", "Field required"},
        {"RequestFailureAgentMessage", "null", "Input should be a serialized exception, not null"},
        {"RequestFailureAgentMessage", "given", "decoded"},
        {"RequestStoppedAgentMessage", "absent", "Field required"},
        {"RequestStoppedAgentMessage", "null", "Input should be a serialized exception, not null"},
        {"RequestStoppedAgentMessage", "given", "decoded"},
        // A check control's answer must say whether it failed, null meaning it did not.
        {"EphemeralRequestCompleteAgentMessage", "absent", "Field required"},
        {"EphemeralRequestCompleteAgentMessage", "null", "decoded"},
        {"EphemeralRequestCompleteAgentMessage", "given", "decoded"},
    };
    const AgentMessageID request;
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} with error {}", row.object_type, row.error));
        json::Json input = {{"object_type", row.object_type}, {"request_id", request.str()}};
        if (std::string_view(row.error) == "null") input["error"] = nullptr;
        if (std::string_view(row.error) == "given") input["error"] = test::stored_error("the model said no");
        const std::string outcome = test::decode_failure(input);
        if (std::string_view(row.expected) == "decoded") {
            EXPECT_EQ(outcome, "decoded");
        } else {
            EXPECT_THAT(outcome, HasSubstr(fmt::format("error\n  {}", row.expected)));
        }
    }
    // An edited copy is checked the same way.
    RequestSuccessAgentMessage success;
    success.request_id = request;
    EXPECT_THROW((void)evolve(success,
                              [](RequestSuccessAgentMessage& draft) {
                                  draft.error = model_load<SerializedException>(
                                      test::stored_error("the model said no"));
                              }),
                 ValidationError);
}

TEST(RequestCompletions, EveryCompletionNeedsTheRequestItCloses) {
    for (const char* object_type : {"RequestSuccessAgentMessage", "RequestFailureAgentMessage",
                                    "RequestStoppedAgentMessage", "RequestSkippedAgentMessage",
                                    "EphemeralRequestCompleteAgentMessage", "RequestStartedAgentMessage"}) {
        SCOPED_TRACE(object_type);
        EXPECT_THAT(test::decode_failure(
                        {{"object_type", object_type}, {"error", test::stored_error("the model said no")}}),
                    HasSubstr("request_id"));
    }
}

TEST(ResponseBlocks, OnlyTheUserTheAssistantAndTheSystemSpeak) {
    struct Row {
        const char* role;
        bool is_accepted;
    };
    const std::vector<Row> rows = {
        {"user", true}, {"assistant", true}, {"system", true}, {"tool", false}, {"USER", false}, {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.role);
        const json::Json input = {{"objectType", "ResponseBlockAgentMessage"},
                                  {"role", row.role},
                                  {"assistantMessageId", "msg_01"},
                                  {"content", {{{"object_type", "TextBlock"}, {"text", "hello"}}}}};
        const std::string outcome = test::decode_failure(input);
        if (row.is_accepted) {
            EXPECT_EQ(outcome, "decoded");
            const AnyMessage message = decode_message(input);
            EXPECT_EQ(enum_value(message.get_if<ResponseBlockAgentMessage>()->role), row.role);
            EXPECT_THAT(model_dump_json(message), HasSubstr(fmt::format(R"("role":"{}")", row.role)));
        } else {
            EXPECT_THAT(outcome, HasSubstr("Input should be 'user', 'assistant', 'system'"));
        }
    }
}

TEST(ServerReady, TheUrlMustBeAUrl) {
    EXPECT_EQ(test::decode_failure({{"object_type", "ServerReadyAgentMessage"},
                                    {"url", "http://127.0.0.1:49154/"},
                                    {"name", "terminal"}}),
              "decoded");
    EXPECT_THAT(test::decode_failure(
                    {{"object_type", "ServerReadyAgentMessage"}, {"url", "port 80"}, {"name", "terminal"}}),
                HasSubstr("url\n  Input should be a valid URL"));
}

// What a stopped request's error tells the runner once it has been stored and read back: the
// message goes through its stored JSON and the error is rebuilt from there.
TEST(StoppedRequests, AKillBySignalIsToldFromTheRebuiltError) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        bool is_killed;
    };
    const std::vector<Row> rows = {
        {"SIGTERM", std::make_exception_ptr(AgentClientError("terminated", AGENT_EXIT_CODE_FROM_SIGTERM)),
         true},
        {"SIGINT", std::make_exception_ptr(AgentClientError("interrupted", AGENT_EXIT_CODE_FROM_SIGINT)),
         true},
        {"transient client error on SIGTERM",
         std::make_exception_ptr(AgentTransientError("terminated", AGENT_EXIT_CODE_FROM_SIGTERM)), true},
        {"client error with another exit code", std::make_exception_ptr(AgentClientError("failed", 1)),
         false},
        {"client error without exit code", std::make_exception_ptr(AgentClientError("failed", std::nullopt)),
         false},
        {"clean shutdown",
         std::make_exception_ptr(AgentClientError("stopped", AGENT_EXIT_CODE_CLEAN_SHUTDOWN_ON_INTERRUPT)),
         false},
        {"crash that is no client error",
         std::make_exception_ptr(AgentCrashed("gone", AGENT_EXIT_CODE_FROM_SIGTERM)), false},
        {"another kind of error", std::make_exception_ptr(ExpectedError("143")), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RequestStoppedAgentMessage stopped;
        stopped.request_id = AgentMessageID();
        stopped.error = SerializedException::build(row.error);
        for (const bool is_camel_case : {false, true}) {
            const std::string stored = model_dump_json(AnyMessage(stopped), {.is_camel_case = is_camel_case});
            const AnyMessage loaded = decode_message_json<PersistentMessageTypes>(stored);
            ASSERT_TRUE(loaded.holds<RequestStoppedAgentMessage>());
            EXPECT_EQ(is_killed_by_signal(*loaded.get_if<RequestStoppedAgentMessage>()), row.is_killed);
        }
    }
    // An error of a class this program cannot rebuild is no kill.
    RequestStoppedAgentMessage unknown;
    unknown.error = SerializedException{.exception = "elsewhere.AgentClientError",
                                        .args = {json::Json("x"), json::Json(143), json::Json(nullptr)}};
    EXPECT_FALSE(is_killed_by_signal(unknown));
}

}  // namespace drovanel::agent_messages_test
