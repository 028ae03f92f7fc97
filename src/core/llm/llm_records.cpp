#include "core/llm/llm_records.hpp"

#include <array>
#include <utility>

#include "core/models/json.hpp"
#include "core/serialization/typed_json.hpp"

namespace drovanel::llm {
namespace {

constexpr std::array<std::pair<ResponseStopReason, std::string_view>, 8> kStopReasonValues{{
    {ResponseStopReason::END_TURN, "end_turn"},
    {ResponseStopReason::MAX_TOKENS, "max_tokens"},
    {ResponseStopReason::STOP_SEQUENCE, "stop_sequence"},
    {ResponseStopReason::ERROR, "error"},
    {ResponseStopReason::NONE, "none"},
    {ResponseStopReason::CONTENT_FILTER, "content_filter"},
    {ResponseStopReason::TOOL_CALLS, "tool_calls"},
    {ResponseStopReason::FUNCTION_CALL, "function_call"},
}};

}  // namespace

std::string_view stored_value(ResponseStopReason reason) {
    for (const auto& [member, value] : kStopReasonValues) {
        if (member == reason) return value;
    }
    return "";
}

std::optional<ResponseStopReason> from_stored_value(std::type_identity<ResponseStopReason>,
                                                    std::string_view text) {
    for (const auto& [member, value] : kStopReasonValues) {
        if (value == text) return member;
    }
    return std::nullopt;
}

bool response_not_finished(ResponseStopReason reason) {
    return reason == ResponseStopReason::CONTENT_FILTER || reason == ResponseStopReason::MAX_TOKENS ||
           reason == ResponseStopReason::ERROR;
}

std::optional<FrozenSequence<FrozenSequence<TokenProbability>>> get_token_probability_sequence(
    const AnyLanguageModelResponse& response) {
    if (const auto* with_logits = std::get_if<LanguageModelResponseWithLogits>(&response)) {
        return with_logits->token_probabilities;
    }
    return std::nullopt;
}

void check_exactly_one_of_response_or_error(bool has_response, bool has_error) {
    if (has_response == has_error) throw ValueError("Must provide exactly one of response or error");
}

void register_llm_typed_types() {
    static const bool is_registered = [] {
        typed_json::register_typed_type<LanguageModelResponse>();
        typed_json::register_typed_type<LanguageModelResponseWithThoughts>();
        typed_json::register_typed_type<LanguageModelResponseWithLogits>();
        typed_json::register_typed_type<CountTokensResponse>();
        typed_json::register_typed_type<CostedLanguageModelResponse>();
        typed_json::register_typed_type<CachedCostedLanguageModelResponse>();
        typed_json::register_typed_type<CachedCountTokensResponse>();
        typed_json::register_typed_type<LanguageModelResponseUsage>(
            "telvo_core.llm.LanguageModelResponseUsage");
        typed_json::register_typed_type<CachingInfo>("telvo_core.llm.CachingInfo");
        typed_json::register_typed_type<AnthropicCachingInfo>("telvo_core.llm.AnthropicCachingInfo");
        typed_json::register_typed_type<OpenAICachingInfo>("telvo_core.llm.OpenAICachingInfo");
        typed_json::register_typed_type<ThoughtResponse>("telvo_core.llm.ThoughtResponse");
        typed_json::register_typed_type<TokenProbability>("telvo_core.llm.TokenProbability");
        typed_json::register_typed_type<LanguageModelCompleteInputs>(
            "telvo_core.llm.LanguageModelCompleteInputs");
        typed_json::register_typed_type<LanguageModelStreamInputs>(
            "telvo_core.llm.LanguageModelStreamInputs");
        typed_json::register_typed_type<CountTokensInputs>("telvo_core.llm.CountTokensInputs");
        return true;
    }();
    (void)is_registered;
}

}  // namespace drovanel::llm

namespace drovanel::json {

Json Traits<llm::ResponseStopReason>::dump(const llm::ResponseStopReason& value, const DumpOptions&) {
    return std::string(llm::stored_value(value));
}

llm::ResponseStopReason Traits<llm::ResponseStopReason>::load(const Json& json, LoadContext& context) {
    context.expect(json.is_string(), "a string", json);
    if (auto value = llm::from_stored_value({}, json.get_ref<const std::string&>())) return *value;
    context.fail("Input should be a stop reason ('end_turn', 'max_tokens', ...)");
}

}  // namespace drovanel::json
