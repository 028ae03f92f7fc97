#pragma once

// Records of a call to a large language model and its outcome: the inputs of a completion, streaming
// or token-count call, the generated responses with stop reasons and token probabilities, usage and
// cost with provider-specific caching figures. The cached outcomes are plain records written as typed
// JSON (core/serialization/typed_json.hpp).

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/describe.hpp>

#include "core/models/frozen_sequence.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/models/time.hpp"

namespace drovanel::llm {

// Provider-specific figures.
struct AnthropicModelInfo {
    static constexpr std::string_view object_type = "AnthropicModelInfo";
    double cost_per_5m_cache_write_token = 0;
    double cost_per_1h_cache_write_token = 0;
    double cost_per_cache_read_token = 0;
    bool operator==(const AnthropicModelInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(AnthropicModelInfo, (),
                      (cost_per_5m_cache_write_token, cost_per_1h_cache_write_token,
                       cost_per_cache_read_token))

struct AnthropicCachingInfo {
    static constexpr std::string_view object_type = "AnthropicCachingInfo";
    long long written_5m = 0;
    long long written_1h = 0;
    bool operator==(const AnthropicCachingInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(AnthropicCachingInfo, (), (written_5m, written_1h))

struct OpenAIModelInfo {
    static constexpr std::string_view object_type = "OpenAIModelInfo";
    bool operator==(const OpenAIModelInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(OpenAIModelInfo, (), ())

struct OpenAICachingInfo {
    static constexpr std::string_view object_type = "OpenAICachingInfo";
    bool operator==(const OpenAICachingInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(OpenAICachingInfo, (), ())

using ProviderSpecificModelInfoUnion = std::variant<AnthropicModelInfo, OpenAIModelInfo>;
using ProviderSpecificCachingInfoUnion = std::variant<AnthropicCachingInfo, OpenAICachingInfo>;
// Names a model.
using ModelStr = std::string;

struct ConversationMessage {
    std::string role;
    std::string content;
    bool operator==(const ConversationMessage&) const = default;
};
BOOST_DESCRIBE_STRUCT(ConversationMessage, (), (role, content))

struct TokenProbability {
    std::string token;
    double log_probability = 0;
    bool is_stop = false;
    double probability() const { return std::exp(log_probability); }
    bool operator==(const TokenProbability&) const = default;
};
BOOST_DESCRIBE_STRUCT(TokenProbability, (), (token, log_probability, is_stop))

struct ThoughtResponse {
    std::string text;
    long long completion_tokens = 0;
    bool operator==(const ThoughtResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(ThoughtResponse, (), (text, completion_tokens))

struct CachingInfo {
    long long read_from_cache = 0;
    std::optional<ProviderSpecificCachingInfoUnion> provider_specific_data;
    bool operator==(const CachingInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(CachingInfo, (), (read_from_cache, provider_specific_data))

struct LanguageModelResponseUsage {
    long long prompt_tokens_used = 0;
    long long completion_tokens_used = 0;
    double dollars_used = 0;
    std::optional<CachingInfo> caching_info;
    bool operator==(const LanguageModelResponseUsage&) const = default;
};
BOOST_DESCRIBE_STRUCT(LanguageModelResponseUsage, (),
                      (prompt_tokens_used, completion_tokens_used, dollars_used, caching_info))

struct ThinkConfig {
    std::optional<long long> max_tokens;
    bool output_thinking = false;
    bool operator==(const ThinkConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(ThinkConfig, (), (max_tokens, output_thinking))

struct LanguageModelGenerationParams {
    double temperature = 0.2;
    long long count = 1;
    std::optional<long long> max_tokens;
    std::optional<std::string> stop;
    std::optional<long long> seed;
    std::optional<ThinkConfig> thinking;
    bool operator==(const LanguageModelGenerationParams&) const = default;
};
BOOST_DESCRIBE_STRUCT(LanguageModelGenerationParams, (),
                      (temperature, count, max_tokens, stop, seed, thinking))

struct LanguageModelCompleteInputs {
    static constexpr std::string_view required_fields[] = {"prompt", "params", "network_failure_count"};
    std::string prompt;
    LanguageModelGenerationParams params;
    long long network_failure_count = 0;
    bool operator==(const LanguageModelCompleteInputs&) const = default;
};
BOOST_DESCRIBE_STRUCT(LanguageModelCompleteInputs, (), (prompt, params, network_failure_count))

struct LanguageModelStreamInputs {
    static constexpr std::string_view required_fields[] = {"prompt", "params"};
    std::string prompt;
    LanguageModelGenerationParams params;
    bool operator==(const LanguageModelStreamInputs&) const = default;
};
BOOST_DESCRIBE_STRUCT(LanguageModelStreamInputs, (), (prompt, params))

struct CountTokensInputs {
    static constexpr std::string_view required_fields[] = {"model", "prompt"};
    std::string model;
    std::string prompt;
    bool operator==(const CountTokensInputs&) const = default;
};
BOOST_DESCRIBE_STRUCT(CountTokensInputs, (), (model, prompt))

enum class ResponseStopReason {
    END_TURN,
    MAX_TOKENS,
    STOP_SEQUENCE,
    ERROR,
    NONE,
    CONTENT_FILTER,
    TOOL_CALLS,
    FUNCTION_CALL
};
BOOST_DESCRIBE_ENUM(ResponseStopReason, END_TURN, MAX_TOKENS, STOP_SEQUENCE, ERROR, NONE, CONTENT_FILTER,
                    TOOL_CALLS, FUNCTION_CALL)

// The stored texts of the stop reasons are lower case ("end_turn").
std::string_view stored_value(ResponseStopReason reason);
std::optional<ResponseStopReason> from_stored_value(std::type_identity<ResponseStopReason>,
                                                    std::string_view text);
// True for CONTENT_FILTER, MAX_TOKENS and ERROR.
bool response_not_finished(ResponseStopReason reason);

}  // namespace drovanel::llm

namespace drovanel::json {
template <>
struct Traits<llm::ResponseStopReason> {
    static Json dump(const llm::ResponseStopReason& value, const DumpOptions& options);
    static llm::ResponseStopReason load(const Json& json, LoadContext& context);
};
}  // namespace drovanel::json

namespace drovanel::llm {

// Plain records (typed JSON).
struct LanguageModelResponse {
    static constexpr bool is_plain_record = true;
    static constexpr std::string_view typed_json_name = "telvo_core.llm.LanguageModelResponse";
    std::string text;
    long long token_count = 0;
    ResponseStopReason stop_reason = ResponseStopReason::NONE;
    long long network_failure_count = 0;
    bool operator==(const LanguageModelResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(LanguageModelResponse, (), (text, token_count, stop_reason, network_failure_count))

struct LanguageModelResponseWithThoughts : LanguageModelResponse {
    static constexpr std::string_view typed_json_name = "telvo_core.llm.LanguageModelResponseWithThoughts";
    std::optional<ThoughtResponse> thoughts;
    bool operator==(const LanguageModelResponseWithThoughts&) const = default;
};
BOOST_DESCRIBE_STRUCT(LanguageModelResponseWithThoughts, (LanguageModelResponse), (thoughts))

struct LanguageModelResponseWithLogits : LanguageModelResponse {
    static constexpr std::string_view typed_json_name = "telvo_core.llm.LanguageModelResponseWithLogits";
    // One tuple per generated token.
    FrozenSequence<FrozenSequence<TokenProbability>> token_probabilities;
    bool operator==(const LanguageModelResponseWithLogits&) const = default;
};
BOOST_DESCRIBE_STRUCT(LanguageModelResponseWithLogits, (LanguageModelResponse), (token_probabilities))

using AnyLanguageModelResponse =
    std::variant<LanguageModelResponse, LanguageModelResponseWithThoughts, LanguageModelResponseWithLogits>;

// The token probabilities of a response with logits; absent for the others.
std::optional<FrozenSequence<FrozenSequence<TokenProbability>>> get_token_probability_sequence(
    const AnyLanguageModelResponse& response);

struct CountTokensResponse {
    static constexpr bool is_plain_record = true;
    static constexpr std::string_view typed_json_name = "telvo_core.llm.CountTokensResponse";
    long long input_tokens = 0;
    std::optional<long long> cached_content_token_count;
    bool operator==(const CountTokensResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(CountTokensResponse, (), (input_tokens, cached_content_token_count))

struct CostedLanguageModelResponse {
    static constexpr bool is_plain_record = true;
    static constexpr std::string_view typed_json_name = "telvo_core.llm.CostedLanguageModelResponse";
    LanguageModelResponseUsage usage;
    FrozenSequence<AnyLanguageModelResponse> responses;
    bool operator==(const CostedLanguageModelResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(CostedLanguageModelResponse, (), (usage, responses))

// A cached outcome: exactly one of a response and an error.
template <class Inputs, class Response>
struct CachedCostedModelResponse {
    static constexpr bool is_plain_record = true;
    std::optional<Response> response;
    std::optional<std::string> error;
    Timestamp timestamp = get_current_time();
    std::optional<Inputs> inputs;

    // ValueError "Must provide exactly one of response or error".
    void validate() const;
    bool operator==(const CachedCostedModelResponse&) const = default;
    BOOST_DESCRIBE_CLASS(CachedCostedModelResponse, (), (response, error, timestamp, inputs), (), ())
};

void check_exactly_one_of_response_or_error(bool has_response, bool has_error);

template <class Inputs, class Response>
void CachedCostedModelResponse<Inputs, Response>::validate() const {
    check_exactly_one_of_response_or_error(response.has_value(), error.has_value());
}

using LanguageModelInputs = std::variant<LanguageModelCompleteInputs, LanguageModelStreamInputs>;

using CachedCostedLanguageModelResponseBase =
    CachedCostedModelResponse<LanguageModelInputs, CostedLanguageModelResponse>;
using CachedCountTokensResponseBase = CachedCostedModelResponse<CountTokensInputs, CountTokensResponse>;

struct CachedCostedLanguageModelResponse : CachedCostedLanguageModelResponseBase {
    static constexpr std::string_view typed_json_name = "telvo_core.llm.CachedCostedLanguageModelResponse";
    bool operator==(const CachedCostedLanguageModelResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(CachedCostedLanguageModelResponse, (CachedCostedLanguageModelResponseBase), ())

struct CachedCountTokensResponse : CachedCountTokensResponseBase {
    static constexpr std::string_view typed_json_name = "telvo_core.llm.CachedCountTokensResponse";
    bool operator==(const CachedCountTokensResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(CachedCountTokensResponse, (CachedCountTokensResponseBase), ())

// Registers the records above for typed JSON (idempotent).
void register_llm_typed_types();

}  // namespace drovanel::llm
