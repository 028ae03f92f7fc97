#include "task_runs/prediction/llm_utils.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/http/http_client.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/secrets/secret.hpp"
#include "task_runs/prediction/structured_response.hpp"

namespace drovanel {

namespace llm_utils_detail {

constexpr std::string_view kAnthropicVersion = "2023-06-01";
// The SDK's own limit is ten minutes; a cancelled caller cuts the request sooner.
constexpr std::chrono::seconds kRequestTimeout{120};
constexpr long long kTokenCountAllowance = 11680;

// A failure that ends the call at once (not retried).
class UnexpectedReply : public Error {
  public:
    using Error::Error;
};

std::string base_url_from_environment() {
    const char* value = std::getenv("ANTHROPIC_BASE_URL");
    std::string url = value != nullptr && *value != '\0' ? value : std::string(kDefaultAnthropicBaseUrl);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// `text` with every secret value of the client replaced by the mask.
std::string without_secrets(std::string text, const AnthropicClient& client) {
    for (const std::string& secret : client.secret_values) {
        if (secret.empty()) continue;
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            text.replace(at, secret.size(), kSecretMask);
            at += kSecretMask.size();
        }
    }
    return text;
}

struct Exchange {
    std::optional<http::Response> response;
    std::string error;  // set when the API client failed (no answer, or a status error)
};

// One request; the API's failures come back as text, never thrown.
Exchange post(const AnthropicClient& client, std::string_view path, const json::Json& body,
              const LlmCallControl& control) {
    http::Request request{.method = "POST",
                          .url = client.base_url + std::string(path),
                          .headers = client.default_headers,
                          .body = body.dump(),
                          .timeout = kRequestTimeout};
    request.headers.emplace_back("content-type", "application/json");
    if (control.cancel_event != nullptr) {
        request.is_abandoned = [event = control.cancel_event] { return event->is_set(); };
    }
    Exchange exchange;
    try {
        http::Response response = http::send(request);
        if (response.status < 200 || response.status >= 300) {
            exchange.error =
                without_secrets(fmt::format("Error code: {} - {}", response.status, response.body), client);
        } else {
            exchange.response = std::move(response);
        }
    } catch (const http::HttpError& error) {
        exchange.error = without_secrets(error.what(), client);
    }
    return exchange;
}

void back_off(Seconds delay, const LlmCallControl& control) {
    if (control.sleeper) {
        control.sleeper(delay);
    } else if (control.cancel_event != nullptr) {
        control.cancel_event->wait(delay);
    } else {
        Event never_set;
        never_set.wait(delay);
    }
}

json::Json user_messages(const std::string& text) {
    return json::Json::array({{{"role", "user"}, {"content", text}}});
}

}  // namespace llm_utils_detail

bool is_sendable_to_anthropic(const AnthropicCredentials& credentials) {
    return !std::holds_alternative<AWSBedrockApiKey>(credentials);
}

AnthropicClient get_anthropic_client(const AnthropicCredentials& credentials) {
    AnthropicClient client{.base_url = llm_utils_detail::base_url_from_environment()};
    client.default_headers.emplace_back("anthropic-version", llm_utils_detail::kAnthropicVersion);
    if (const auto* api_key = std::get_if<AnthropicApiKey>(&credentials)) {
        client.default_headers.emplace_back("x-api-key", api_key->anthropic_api_key.unwrap());
        client.secret_values.push_back(api_key->anthropic_api_key.unwrap());
    } else if (const auto* oauth = std::get_if<ClaudeOauthCredentials>(&credentials)) {
        client.default_headers.emplace_back("authorization", "Bearer " + oauth->access_token.unwrap());
        client.default_headers.emplace_back("anthropic-beta", "oauth-2025-04-20");
        client.secret_values.push_back(oauth->access_token.unwrap());
    } else {
        throw LLMAPIError("Bedrock credentials are not sent to the Anthropic API");
    }
    return client;
}

json::Json prepend_claude_code_system_prompt(const SystemPrompt& system_prompt) {
    json::Json blocks = json::Json::array();
    blocks.push_back({{"type", "text"},
                      {"text", std::string(kClaudeCodeIdentity)},
                      {"cache_control", {{"type", "ephemeral"}}}});
    if (const auto* text = std::get_if<std::string>(&system_prompt); text != nullptr && !text->empty()) {
        blocks.push_back({{"type", "text"}, {"text", *text}});
    } else if (const auto* list = std::get_if<std::vector<json::Json>>(&system_prompt)) {
        for (const json::Json& block : *list) blocks.push_back(block);
    }
    return blocks;
}

std::string get_llm_response(const std::string& prompt, const AnthropicCredentials& anthropic_credentials,
                             std::string_view model, int max_tokens, double temperature,
                             const SystemPrompt& system_prompt, int max_retries,
                             const LlmCallControl& control) {
    using namespace llm_utils_detail;
    const AnthropicClient client = get_anthropic_client(anthropic_credentials);
    const json::Json body = {{"model", std::string(model)},
                             {"max_tokens", max_tokens},
                             {"temperature", temperature},
                             {"system", prepend_claude_code_system_prompt(system_prompt)},
                             {"messages", user_messages(prompt)}};
    const int attempts = std::max(max_retries, 0) + 1;
    std::string last_error;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (control.is_cancelled()) throw LLMAPIError("LLM call cancelled");
        Exchange exchange = post(client, "/v1/messages", body, control);
        if (!exchange.response) {
            last_error = std::move(exchange.error);
            log::debug("LLM API call attempt {} of {} failed: {}", attempt + 1, attempts, last_error);
            if (attempt + 1 < attempts) back_off(DEFAULT_RETRY_DELAY * std::pow(2.0, attempt), control);
            continue;
        }
        try {
            const json::Json reply = json::Json::parse(exchange.response->body);
            const json::Json* content = reply.contains("content") ? &reply.at("content") : nullptr;
            if (content == nullptr || !content->is_array() || content->empty()) {
                throw UnexpectedReply("Empty response from LLM");
            }
            const json::Json& first = content->front();
            const std::string kind = first.value("type", std::string());
            if (kind != "text") throw UnexpectedReply("Unexpected content type in response: " + kind);
            return first.at("text").get<std::string>();
        } catch (const std::exception& error) {
            throw LLMAPIError("Unexpected error during LLM call: " + without_secrets(error.what(), client));
        }
    }
    throw LLMAPIError(
        fmt::format("LLM API call failed after {} attempts. Last error: {}", attempts, last_error));
}

long long get_estimated_token_count(const std::string& system, const std::string& message,
                                    const Secret& api_key, std::string_view model,
                                    const LlmCallControl& control) {
    using namespace llm_utils_detail;
    const AnthropicClient client = get_anthropic_client(AnthropicApiKey{.anthropic_api_key = api_key});
    const std::string model_name = model == "sonnet" ? "claude-4-sonnet-20250514" : "claude-opus-4-20250514";
    const json::Json body = {{"model", model_name}, {"system", system}, {"messages", user_messages(message)}};
    Exchange exchange = post(client, "/v1/messages/count_tokens", body, control);
    if (!exchange.response) throw LLMAPIError("Token count failed: " + exchange.error);
    try {
        return json::Json::parse(exchange.response->body).at("input_tokens").get<long long>() +
               kTokenCountAllowance;
    } catch (const std::exception& error) {
        throw LLMAPIError(std::string("Unexpected token count reply: ") + error.what());
    }
}

// ---------------------------------------------------------------------------------------------
// The structured call

std::string wrap_prompt_with_schema(const std::string& prompt, const json::Json& schema) {
    return "\n<Formatting Instructions>\n"
           "    Please respond with valid JSON that matches this exact schema:\n\n"
           "    <Schema>\n"
           "        " +
           schema.dump(2) +
           "\n    </Schema>\n\n"
           "    Important:\n"
           "    - Return ONLY the JSON object, no additional text or formatting\n"
           "    - Ensure all required fields are included\n"
           "    - Follow the exact data types specified in the schema\n"
           "    - Do not include any markdown formatting or code blocks\n"
           "</Formatting Instructions>\n\n"
           "<Prompt>\n"
           "    " +
           prompt + "\n</Prompt>\n";
}

namespace structured_response_detail {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Removes "```" (then "json") and the white space after it wherever it opens a line.
std::string without_opening_fences(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const bool is_line_start = at == 0 || text[at - 1] == '\n';
        if (is_line_start && text.substr(at).starts_with("```")) {
            at += 3;
            if (text.substr(at).starts_with("json")) at += 4;
            while (at < text.size() && is_blank(text[at])) ++at;
            continue;
        }
        out.push_back(text[at++]);
    }
    return out;
}

// Removes "```" and the white space after it wherever only white space follows it up to a line end.
std::string without_closing_fences(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.substr(at).starts_with("```")) {
            std::size_t end = at + 3;
            while (end < text.size() && is_blank(text[end])) ++end;
            if (end == text.size()) break;
            // Back to the last line end inside the white space, if any.
            const std::size_t line_end = text.substr(at + 3, end - at - 3).rfind('\n');
            if (line_end != std::string_view::npos) {
                at = at + 3 + line_end;
                continue;
            }
        }
        out.push_back(text[at++]);
    }
    return out;
}

void get_structured_reply(const std::string& prompt, const json::Json& schema,
                          const std::function<void(const json::Json&)>& accept,
                          const AnthropicCredentials& anthropic_credentials, std::string_view model,
                          int max_tokens, double temperature, const SystemPrompt& system_prompt,
                          int max_retries, int validation_retries, const LlmCallControl& control) {
    const std::string wrapped = wrap_prompt_with_schema(prompt, schema);
    const int attempts = std::max(validation_retries, 0) + 1;
    std::string last_error;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::string reply = get_llm_response(wrapped, anthropic_credentials, model, max_tokens,
                                                   temperature, system_prompt, max_retries, control);
        try {
            accept(json::Json::parse(strip_code_fences(reply)));
            return;
        } catch (const std::exception& error) {
            last_error = error.what();
            log::debug("Structured reply attempt {} of {} did not validate: {}", attempt + 1, attempts,
                       last_error);
            temperature = std::min(temperature + 0.1, 1.0);
        }
    }
    throw LLMValidationError(
        fmt::format("Failed to get valid structured response after {} attempts. Last validation error: {}",
                    attempts, last_error));
}

}  // namespace structured_response_detail

std::string strip_code_fences(std::string_view reply) {
    using namespace structured_response_detail;
    const std::string opened = without_opening_fences(trimmed(reply));
    return std::string(trimmed(without_closing_fences(opened)));
}

}  // namespace drovanel
