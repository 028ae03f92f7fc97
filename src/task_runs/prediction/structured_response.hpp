#pragma once

// The structured call: asks for JSON matching a record's schema (with the field descriptions the
// record lists in `field_descriptions`) and loads the reply as that record.
//
//   auto title = get_structured_llm_response<TaskTitleAndBranch>(prompt, credentials);

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/models/json.hpp"
#include "database/schema/json_schema.hpp"
#include "task_runs/prediction/llm_utils.hpp"

namespace drovanel {

namespace structured_response_detail {

// Runs the attempts; `accept` loads a parsed reply and throws on one that does not validate.
void get_structured_reply(const std::string& prompt, const json::Json& schema,
                          const std::function<void(const json::Json&)>& accept,
                          const AnthropicCredentials& anthropic_credentials, std::string_view model,
                          int max_tokens, double temperature, const SystemPrompt& system_prompt,
                          int max_retries, int validation_retries, const LlmCallControl& control);

}  // namespace structured_response_detail

// The record's JSON schema, each listed field carrying its description.
template <Record T>
json::Json output_schema() {
    json::Json schema = schema::json_schema<T>();
    if constexpr (requires { T::field_descriptions; }) {
        for (const auto& [field, description] : T::field_descriptions) {
            schema["properties"][std::string(field)]["description"] = std::string(description);
        }
    }
    return schema;
}

// The prompt inside the formatting instructions that carry the schema.
std::string wrap_prompt_with_schema(const std::string& prompt, const json::Json& schema);

// The reply without surrounding white space and without code fences at line starts and ends.
std::string strip_code_fences(std::string_view reply);

// An instance of T from the model's reply. A reply that does not parse or validate is asked again,
// 0.1 warmer each time (at most 1.0); after the last attempt LLMValidationError. LLMAPIError from
// the plain call passes straight through.
template <Record T>
T get_structured_llm_response(const std::string& prompt, const AnthropicCredentials& anthropic_credentials,
                              std::string_view model = DEFAULT_MODEL, int max_tokens = kDefaultMaxTokens,
                              double temperature = kDefaultTemperature,
                              const SystemPrompt& system_prompt = {}, int max_retries = DEFAULT_MAX_RETRIES,
                              int validation_retries = kDefaultValidationRetries,
                              const LlmCallControl& control = {}) {
    std::optional<T> result;
    structured_response_detail::get_structured_reply(
        prompt, output_schema<T>(), [&](const json::Json& reply) { result.emplace(model_load<T>(reply)); },
        anthropic_credentials, model, max_tokens, temperature, system_prompt, max_retries, validation_retries,
        control);
    return std::move(*result);
}

}  // namespace drovanel
