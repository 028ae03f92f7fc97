#include "interfaces/messages/message_types.hpp"

#include <string>
#include <type_traits>

#include <boost/mp11.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ids/typeid_errors.hpp"
#include "core/models/json.hpp"
#include "test_support/failures.hpp"
#include "test_support/message_samples.hpp"
#include "test_support/messages.hpp"

namespace drovanel::message_types_test {

using ::testing::HasSubstr;
using ::testing::Not;

// Converts to any field type; counts how many initialisers an aggregate takes.
struct AnyField {
    template <class Field>
    operator Field&() const;  // NOLINT(google-explicit-constructor): unevaluated only
};

template <class T, std::size_t... I>
constexpr bool takes_initialisers(std::index_sequence<I...>) {
    return requires {
        T{(void(I), AnyField{})...};
    };
}

template <class T, std::size_t N = 0>
constexpr std::size_t initialiser_count() {
    if constexpr (N > 40 || !takes_initialisers<T>(std::make_index_sequence<N + 1>{})) {
        return N;
    } else {
        return initialiser_count<T, N + 1>();
    }
}

// Every field of an aggregate is described, so the codec reads and writes all of them: its direct
// bases and its own described fields are all the initialisers it takes.
template <class T>
constexpr bool describes_every_field() {
    if constexpr (!std::is_aggregate_v<T>) {
        return true;
    } else {
        using Bases = boost::describe::describe_bases<T, boost::describe::mod_public>;
        using Own = boost::describe::describe_members<T, boost::describe::mod_public>;
        return initialiser_count<T>() ==
               boost::mp11::mp_size<Bases>::value + boost::mp11::mp_size<Own>::value;
    }
}

template <class... Ts>
constexpr bool all_describe_every_field(boost::mp11::mp_list<Ts...>) {
    return (describes_every_field<Ts>() && ...);
}

static_assert(all_describe_every_field(MessageTypes::Members{}));
static_assert(all_describe_every_field(
    boost::mp11::mp_list<Message, PersistentMessage, EphemeralMessage, CheckControlUserMessage,
                         LocalSyncMessage, LocalSyncUpdateMessage, ManualSyncMessage, LocalSyncNotice,
                         LocalSyncNoticeOfWarning, LocalSyncNoticeOfPause, WarningMessage, ErrorMessage,
                         PersistentRequestCompleteAgentMessage>{}));

// The families that the round-trip tests take apart make the whole of it.
template <class... Families>
using JoinedFamilies = boost::mp11::mp_unique<boost::mp11::mp_append<typename Families::Members...>>;
using RoundTripFamilies =
    JoinedFamilies<UserMessageUnion, SystemMessageUnion, AgentMessageUnion, RunnerMessageUnion>;
static_assert(boost::mp11::mp_size<RoundTripFamilies>::value ==
              boost::mp11::mp_size<MessageTypes::Members>::value);
static_assert(
    boost::mp11::mp_all_of_q<RoundTripFamilies, boost::mp11::mp_bind_front<boost::mp11::mp_contains,
                                                                           MessageTypes::Members>>::value);

// The agent's and the runner's messages are in agent_and_runner_message_types_test.cpp.
TEST(MessageTypes, EveryUserAndSystemMessageRoundTripsInBothKeyStylesAndKeepsTheInvariants) {
    test::expect_every_round_trip<UserMessageUnion::Members>();
    test::expect_every_round_trip<SystemMessageUnion::Members>();
}

TEST(MessageTypes, AMessageGivenOnlyItsTagGetsAFreshIdItsSourceAndTheCurrentTime) {
    const Timestamp before = get_current_time();
    const AnyMessage first = decode_message_json(R"({"objectType": "StopAgentUserMessage"})");
    const AnyMessage second = decode_message_json(R"({"objectType": "StopAgentUserMessage"})");
    const Timestamp after = get_current_time();
    ASSERT_TRUE(first.holds<StopAgentUserMessage>());
    EXPECT_EQ(first.base().source, AgentMessageSource::USER);
    EXPECT_EQ(first.base().message_id.prefix(), "agm");
    EXPECT_NE(first.base().message_id, second.base().message_id);
    EXPECT_GE(first.base().approximate_creation_time, before);
    EXPECT_LE(first.base().approximate_creation_time, after);
    EXPECT_FALSE(is_ephemeral(decode_message_json(R"({"object_type": "ForkAgentSystemMessage"})")));
    EXPECT_TRUE(is_ephemeral(first));
}

TEST(MessageTypes, DecodingRefusesWhatNoMessageOfTheUnionCanBe) {
    struct Row {
        const char* name;
        const char* input;
        bool is_persistent_only;
        std::vector<std::string> expected;  // fragments of the error's text
    };
    const std::vector<Row> rows = {
        {"unknown tag",
         R"({"object_type": "ChatOutputUserMessage"})",
         false,
         {"Input tag 'ChatOutputUserMessage' found using 'object_type' is not a member of MessageTypes"}},
        {"missing tag",
         R"({"text": "hi", "objectTypo": "ChatInputUserMessage"})",
         false,
         {"Unable to extract tag using discriminator 'object_type'"}},
        {"tag that is no text",
         R"({"object_type": ["ChatInputUserMessage"]})",
         false,
         {"object_type must be a string"}},
        {"no object", R"(["ChatInputUserMessage"])", false, {"MessageTypes"}},
        {"tag outside the union",
         R"({"objectType": "StopAgentUserMessage"})",
         true,
         {"Input tag 'StopAgentUserMessage' found using 'object_type' is not a member of "
          "PersistentMessageTypes"}},
        {"model by member name",
         R"({"object_type": "ChatInputUserMessage", "model_name": "CLAUDE_4_OPUS"})",
         false,
         {"model_name", "Input should be 'CLAUDE-4-OPUS', 'CLAUDE-4-SONNET', 'CLAUDE-4-HAIKU', 'CODEX'"}},
        {"another source",
         R"({"object_type": "ChatInputUserMessage", "source": "AGENT"})",
         false,
         {"source", "Input should be 'USER'"}},
        {"settings that are no object",
         R"({"objectType": "SetProjectConfigurationDataUserMessage",
                                           "claudeWorkspaceSettings": [1]})",
         false,
         {"claude_workspace_settings"}},
        {"required notice field missing",
         R"({"object_type": "LocalSyncUpdatePendingMessage",
                                              "nonpause_notices": [{"object_type": "LocalSyncNoticeOfWarning",
                                                                    "reason": "r"}]})",
         false,
         {"nonpause_notices[0].source_tag", "Field required"}},
        {"pause notice among the warnings",
         R"({"object_type": "LocalSyncUpdatePendingMessage",
              "nonpause_notices": [{"object_type": "LocalSyncNoticeOfPause", "source_tag": "s", "reason": "r"}]})",
         false,
         {"nonpause_notices[0]", "'LocalSyncNoticeOfPause'"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const json::Json input = json::Json::parse(row.input);
        const std::string failure = row.is_persistent_only
                                        ? test::decode_failure<PersistentMessageTypes>(input)
                                        : test::decode_failure<MessageTypes>(input);
        for (const auto& fragment : row.expected) EXPECT_THAT(failure, HasSubstr(fragment));
    }
}

TEST(MessageTypes, ModelsTravelAsTheirHyphenatedValues) {
    const AnyMessage message =
        decode_message_json(R"({"objectType": "ChatInputUserMessage", "modelName": "CLAUDE-4-OPUS"})");
    EXPECT_EQ(message.get_if<ChatInputUserMessage>()->model_name, LLMModel::CLAUDE_4_OPUS);
    EXPECT_THAT(model_dump_json(message), HasSubstr(R"("model_name":"CLAUDE-4-OPUS")"));
}

TEST(MessageTypes, ARunIdOfAnotherKindIsRefused) {
    const std::string input =
        fmt::format(R"({{"object_type": "StopCheckUserMessage", "run_id": "{}"}})", TaskID().str());
    const auto failure = test::failure_of([&] { (void)decode_message_json(input); });
    EXPECT_NE(exception_cast<TypeIDPrefixMismatchError>(failure), nullptr);
    const RunID run;
    const AnyMessage message = decode_message_json(
        fmt::format(R"({{"object_type": "StopCheckUserMessage", "run_id": "{}"}})", run.str()));
    EXPECT_EQ(message.get_if<StopCheckUserMessage>()->run_id, run);
}

TEST(MessageTypes, UnknownKeysAreDroppedAndNotWrittenBack) {
    const AnyMessage message = decode_message_json(
        R"({"object_type": "GitCommitAndPushUserMessage", "commit_message": "m", "surprise": {"a": 1}})");
    EXPECT_EQ(message.get_if<GitCommitAndPushUserMessage>()->commit_message, "m");
    EXPECT_THAT(model_dump_json(message), Not(HasSubstr("surprise")));
}

TEST(MessageTypes, ALoadedMessageRefusesAnotherClassesTag) {
    EXPECT_THROW((void)model_load_json<ChatInputUserMessage>(R"({"object_type": "CommandInputUserMessage"})"),
                 ValidationError);
}

}  // namespace drovanel::message_types_test
