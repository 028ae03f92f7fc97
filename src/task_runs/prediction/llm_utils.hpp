#pragma once

// Small calls to Anthropic's Messages API on the user's credentials: a plain text call with
// retries and back-off, and a structured call (structured_response.hpp) that asks for JSON of a
// record's schema and validates the reply. Each call builds its own client and keeps no state.
//
//   std::string text = get_llm_response(prompt, credentials);
//
// Bedrock credentials are never sent: they are an AWS credential, not one of this endpoint's.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/credentials.hpp"
#include "core/errors/errors.hpp"
#include "core/models/json_fwd.hpp"
#include "core/threads/events.hpp"

namespace drovanel {

inline constexpr std::string_view DEFAULT_MODEL = "claude-3-7-sonnet-20250219";
inline constexpr int DEFAULT_MAX_RETRIES = 3;
inline constexpr Seconds DEFAULT_RETRY_DELAY{1.0};
inline constexpr int kDefaultMaxTokens = 4000;
inline constexpr double kDefaultTemperature = 0.7;
inline constexpr int kDefaultValidationRetries = 3;
inline constexpr std::string_view kDefaultAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kClaudeCodeIdentity =
    "You are Claude Code, Anthropic's official CLI for Claude.";

// Base of the failures of these calls.
class LLMError : public Error {
  public:
    using Error::Error;
};

// No valid structured reply after every attempt.
class LLMValidationError : public LLMError {
  public:
    using LLMError::LLMError;
};

// The API call failed (or was cancelled).
class LLMAPIError : public LLMError {
  public:
    using LLMError::LLMError;
};

// What a caller adds to a call: a cancel event, checked before every attempt, waited on during
// back-off and polled during a request; and the back-off's sleeper, which tests replace.
struct LlmCallControl {
    const ReadOnlyEvent* cancel_event = nullptr;
    // Waits out one back-off. Default: a wait on the cancel event (ending when it is set).
    std::function<void(Seconds)> sleeper;

    bool is_cancelled() const { return cancel_event != nullptr && cancel_event->is_set(); }
};

// A client of the Messages API: where it sends and the headers that authorise it. Its text forms
// never show the headers.
struct AnthropicClient {
    std::string base_url;
    std::vector<std::pair<std::string, std::string>> default_headers;
    // Values that must never appear in an error text (the key or token).
    std::vector<std::string> secret_values;
};

// An API key: `x-api-key`. Subscription OAuth: a bearer token and `anthropic-beta:
// oauth-2025-04-20`. Bedrock: refused with LLMAPIError. The base URL is ANTHROPIC_BASE_URL when
// set, else the public API.
AnthropicClient get_anthropic_client(const AnthropicCredentials& credentials);

// Whether these credentials may be sent to the Anthropic API at all.
bool is_sendable_to_anthropic(const AnthropicCredentials& credentials);

// The system prompt of a call: absent or empty, a text, or a list of content blocks (JSON objects).
using SystemPrompt = std::variant<std::monostate, std::string, std::vector<json::Json>>;

// The identity block (cached ephemerally) first, then the caller's text or blocks.
json::Json prepend_claude_code_system_prompt(const SystemPrompt& system_prompt);

// The reply's text. Errors of the API (status, connection, time-out) are retried after 1, 2, 4 ...
// seconds; anything else ends the call at once.
std::string get_llm_response(const std::string& prompt, const AnthropicCredentials& anthropic_credentials,
                             std::string_view model = DEFAULT_MODEL, int max_tokens = kDefaultMaxTokens,
                             double temperature = kDefaultTemperature, const SystemPrompt& system_prompt = {},
                             int max_retries = DEFAULT_MAX_RETRIES, const LlmCallControl& control = {});

// The API's count of input tokens for `system` and one user message, plus a fixed allowance.
// "sonnet" counts with the Sonnet 4 model, anything else with Opus 4.
long long get_estimated_token_count(const std::string& system, const std::string& message,
                                    const Secret& api_key, std::string_view model = "sonnet",
                                    const LlmCallControl& control = {});

}  // namespace drovanel
