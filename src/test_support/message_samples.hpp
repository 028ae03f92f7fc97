#pragma once

// Shared by the tests of the message family, split over files so that no one file compiles every
// message's sample: a value of any message with every field set, and the round trip every message
// keeps to.
//
//   test::expect_every_round_trip<AgentMessageUnion::Members>();

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/mp11.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/messages/message_types.hpp"
#include "test_support/messages.hpp"

namespace drovanel::test {

inline constexpr std::string_view kSampleSecret = "sample-secret-value";

template <class T>
T sample();

// Values whose own rules the generic filling below would break, or that it cannot build.
template <class T>
T sample_from_json(const json::Json& input) {
    return model_load<T>(input);
}

template <class T>
constexpr bool has_own_sample =
    std::same_as<T, SerializedException> || std::same_as<T, Check> || std::same_as<T, FileAgentArtifact> ||
    std::same_as<T, ContentBlockTypes> || std::same_as<T, CheckOutputTypes> || std::same_as<T, ImageTypes> ||
    std::same_as<T, EnvironmentTypes> || std::same_as<T, AssistantMessageID>;

template <class T>
T own_sample() {
    if constexpr (std::same_as<T, SerializedException>) {
        return SerializedException::build(std::make_exception_ptr(AgentClientError(
            "claude exited", 1, json::Json{{"stderr", "boom"}, {"source_command", "claude"}})));
    } else if constexpr (std::same_as<T, Check>) {
        return sample_from_json<Check>({{"command", "make test"},
                                        {"name", "unit-tests"},
                                        {"description", "runs the tests"},
                                        {"timeout_seconds", 90.5},
                                        {"failure_severity", 0.25},
                                        {"is_forked", true},
                                        {"trigger", "FILE_CHANGE"},
                                        {"source", "SYSTEM"}});
    } else if constexpr (std::same_as<T, FileAgentArtifact>) {
        return sample_from_json<FileAgentArtifact>(
            {{"name", "DIFF"}, {"url", "file:///telvo_addons/artifacts/DIFF-1.json"}, {"success", 0.5}});
    } else if constexpr (std::same_as<T, ContentBlockTypes>) {
        return sample_from_json<ContentBlockTypes>({{"object_type", "ToolUseBlock"},
                                                    {"id", "toolu_01"},
                                                    {"name", "Bash"},
                                                    {"input", {{"command", "ls"}}}});
    } else if constexpr (std::same_as<T, CheckOutputTypes>) {
        return sample_from_json<CheckOutputTypes>({{"object_type", "VerificationScore"},
                                                   {"id", CheckOutputID().str()},
                                                   {"metric", "coverage"},
                                                   {"value", 0.75}});
    } else if constexpr (std::same_as<T, ImageTypes>) {
        return LocalDockerImage{.image_id = DockerImageID("sha256:4f1c2a"), .project_id = ProjectID()};
    } else if constexpr (std::same_as<T, EnvironmentTypes>) {
        return DockerEnvironmentDescriptor{.environment_id = DockerContainerID("4f1c2a"),
                                           .project_id = ProjectID(),
                                           .server_port_by_name = {{"sshd", 49153}, {"terminal", 49154}},
                                           .config = {},
                                           .environment_prefix = "drovanel-",
                                           .container_user = "dev",
                                           .container_user_home = "/home/dev"};
    } else if constexpr (std::same_as<T, AssistantMessageID>) {
        return AssistantMessageID("msg_01");
    }
}

// A field's value: texts that name a URL get one.
template <class Field>
Field sample_field(std::string_view name) {
    if constexpr (std::same_as<Field, std::string> || std::same_as<Field, std::optional<std::string>>) {
        if (name == "url" || name == "full_output_url") return "https://logs.example.test/run/7?full=1";
    }
    return sample<Field>();
}

// A value of T with every field set away from its default, so that a field the codec drops or
// misreads shows up as a difference. `source` stays as the message's class fixes it; completions
// that never carry an error keep it null.
template <class T>
T sample() {
    using namespace json::detail;
    using namespace std::chrono;
    if constexpr (has_own_sample<T>) {
        return own_sample<T>();
    } else if constexpr (std::same_as<T, bool>) {
        return true;
    } else if constexpr (Integer<T>) {
        return 7;
    } else if constexpr (std::is_floating_point_v<T>) {
        return 2.5;
    } else if constexpr (Text<T>) {
        return "sample text";
    } else if constexpr (std::same_as<T, Secret>) {
        return Secret(std::string(kSampleSecret));
    } else if constexpr (std::same_as<T, json::Json>) {
        return json::Json{{"permissions", {{"allow", {"Bash(ls:*)"}}}}, {"model", "opus"}};
    } else if constexpr (std::same_as<T, Timestamp>) {
        return sys_days{2026y / 12 / 14} + 9h + 30min + 5s + 123456us;
    } else if constexpr (std::derived_from<T, ObjectID>) {
        return T{};
    } else if constexpr (DescribedEnum<T>) {
        return enum_texts<T>().size() > 1 ? *parse_enum<T>(enum_texts<T>().back()) : T{};
    } else if constexpr (ValuedEnum<T>) {
        return std::end(EnumValues<T>::values)[-1].first;
    } else if constexpr (IsOptional<T>::value) {
        return sample<typename T::value_type>();
    } else if constexpr (IsVariant<T>::value) {
        return sample<std::variant_alternative_t<std::variant_size_v<T> - 1, T>>();
    } else if constexpr (Record<T>) {
        T record{};
        boost::mp11::mp_for_each<record_members<T>>([&](auto member) {
            using Field = std::remove_cvref_t<decltype(record.*member.pointer)>;
            if (std::string_view(member.name) != "source")
                record.*member.pointer = sample_field<Field>(member.name);
        });
        if constexpr (std::same_as<T, RequestSuccessAgentMessage> ||
                      std::same_as<T, RequestSkippedAgentMessage>) {
            record.error.reset();
        }
        return record;
    } else if constexpr (Mapping<T>) {
        return T{{sample<typename T::key_type>(), sample<typename T::mapped_type>()}};
    } else if constexpr (Sequence<T>) {
        return T{sample<typename T::value_type>(), sample<typename T::value_type>()};
    } else {
        static_assert(sizeof(T) == 0, "no sample for this type");
    }
}

template <class Union, class T>
constexpr bool is_in = boost::mp11::mp_contains<typename Union::Members, T>::value;

template <class T>
constexpr int kSourceBaseCount =
    std::derived_from<T, PersistentUserMessage> + std::derived_from<T, EphemeralUserMessage> +
    std::derived_from<T, PersistentAgentMessage> + std::derived_from<T, EphemeralAgentMessage> +
    std::derived_from<T, PersistentRunnerMessage> + std::derived_from<T, EphemeralRunnerMessage> +
    std::derived_from<T, DrovanelSystemPersistentMessage> +
    std::derived_from<T, DrovanelSystemEphemeralMessage>;

// What a message's class says of it, read at compile time; the checks below run on AnyMessage, so
// that they are compiled once rather than once per class.
struct ClassFacts {
    std::string_view object_type;
    std::string type_name;
    AgentMessageSource fixed_source;
    bool is_ephemeral;
    bool is_in_user;
    bool is_in_runner;
    bool is_in_system;
    bool is_in_agent;
    bool is_in_persistent;
    bool is_in_error;
    bool is_in_conversation;
    bool is_error_message;
};

template <class T>
ClassFacts class_facts() {
    static_assert(ConcreteMessage<T>, "stored or published only, by its class");
    static_assert(kSourceBaseCount<T> == 1);
    return {.object_type = T::object_type,
            .type_name = json::type_name_of<T>(),
            .fixed_source = T::fixed_source,
            .is_ephemeral = T::is_ephemeral,
            .is_in_user = is_in<UserMessageUnion, T>,
            .is_in_runner = is_in<RunnerMessageUnion, T>,
            .is_in_system = is_in<SystemMessageUnion, T>,
            .is_in_agent = is_in<AgentMessageUnion, T>,
            .is_in_persistent = is_in<PersistentMessageTypes, T>,
            .is_in_error = is_in<ErrorMessageUnion, T>,
            .is_in_conversation = is_in<ConversationMessageUnion, T>,
            .is_error_message = std::derived_from<T, ErrorMessage>};
}

// A union decodes exactly its own members.
template <class Union>
void expect_decodes_through(const json::Json& dumped, const AnyMessage& original, bool is_member) {
    SCOPED_TRACE(std::string(Union::name));
    if (is_member) {
        const AnyMessage loaded = decode_message<Union>(dumped);
        EXPECT_EQ(loaded.object_type(), original.object_type());
        EXPECT_EQ(loaded, original);
    } else {
        EXPECT_THAT(decode_failure<Union>(dumped),
                    ::testing::HasSubstr(fmt::format("Input tag '{}'", original.object_type())));
    }
}

inline void expect_round_trip(const AnyMessage& original, const ClassFacts& facts) {
    EXPECT_EQ(facts.object_type, facts.type_name);
    EXPECT_EQ(original.object_type(), facts.object_type);
    const AgentMessageSource source = original.base().source;
    EXPECT_EQ(source, facts.fixed_source);
    EXPECT_EQ(source == AgentMessageSource::USER, facts.is_in_user);
    EXPECT_EQ(source == AgentMessageSource::RUNNER, facts.is_in_runner);
    EXPECT_EQ(source == AgentMessageSource::DROVANEL_SYSTEM, facts.is_in_system);
    EXPECT_EQ(source == AgentMessageSource::AGENT, facts.is_in_agent);
    // The persistent unions hold the stored classes, with one published-only exception.
    EXPECT_EQ(!facts.is_ephemeral || facts.object_type == "EphemeralRequestCompleteAgentMessage",
              facts.is_in_persistent);
    EXPECT_EQ(facts.is_error_message, facts.is_in_error);

    for (const bool is_camel_case : {false, true}) {
        SCOPED_TRACE(is_camel_case ? "camelCase" : "snake_case");
        const json::Json dumped =
            model_dump(original, {.is_camel_case = is_camel_case, .is_secret_revealed = true});
        ASSERT_TRUE(dumped.is_object());
        EXPECT_EQ(dumped.begin().key(), is_camel_case ? "objectType" : "object_type");
        EXPECT_EQ(dumped.begin().value(), facts.object_type);
        EXPECT_TRUE(dumped.contains(is_camel_case ? "approximateCreationTime" : "approximate_creation_time"));

        const AnyMessage loaded = decode_message_json(json::to_text(dumped));
        EXPECT_EQ(loaded.object_type(), facts.object_type);
        EXPECT_EQ(loaded, original);
        EXPECT_EQ(loaded.base().message_id, original.base().message_id);
        EXPECT_EQ(is_ephemeral(loaded), facts.is_ephemeral);
        EXPECT_TRUE(is_member_of<MessageTypes>(loaded));

        expect_decodes_through<PersistentMessageTypes>(dumped, original, facts.is_in_persistent);
        expect_decodes_through<ErrorMessageUnion>(dumped, original, facts.is_in_error);
        expect_decodes_through<ConversationMessageUnion>(dumped, original, facts.is_in_conversation);
    }
    // Without asking, no secret is written.
    EXPECT_THAT(model_dump_json(original), ::testing::Not(::testing::HasSubstr(kSampleSecret)));
}

// Each message of `Members` round-trips in both key styles and keeps what its class says of it.
template <class Members>
void expect_every_round_trip() {
    boost::mp11::mp_for_each<boost::mp11::mp_transform<std::type_identity, Members>>([](auto identity) {
        using T = typename decltype(identity)::type;
        SCOPED_TRACE(std::string(T::object_type));
        expect_round_trip(AnyMessage(sample<T>()), class_facts<T>());
    });
}

}  // namespace drovanel::test
