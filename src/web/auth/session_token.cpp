#include "web/auth/session_token.hpp"

#include <algorithm>
#include <string>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "core/log/log.hpp"

namespace drovanel::web {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// Candidates are compared as digests, so that the comparison takes the same time whatever their
// length and wherever they differ.
Digest digest_of(std::string_view text) {
    Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

bool is_guarded(std::string_view path) {
    if (std::find(SESSION_TOKEN_EXEMPT_PATHS.begin(), SESSION_TOKEN_EXEMPT_PATHS.end(), path) !=
        SESSION_TOKEN_EXEMPT_PATHS.end())
        return false;
    return std::any_of(SESSION_TOKEN_PROTECTED_API_PREFIXES.begin(),
                       SESSION_TOKEN_PROTECTED_API_PREFIXES.end(),
                       [&](std::string_view prefix) { return path.starts_with(prefix); });
}

bool is_cookie_character(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f && c != ';' && c != ',' && c != '"' && c != '\\';
}

}  // namespace

std::optional<HttpResponse> check_session_token(const HttpRequest& request,
                                                const DrovanelSettings& settings) {
    if (!settings.SESSION_TOKEN.has_value()) return std::nullopt;
    if (!is_guarded(request.path)) return std::nullopt;

    const Digest expected = digest_of(settings.SESSION_TOKEN->unwrap());
    std::vector<std::string> candidates = request.headers.get_all(SESSION_TOKEN_HEADER_NAME);
    for (std::string& value : request.query_parameters(SESSION_TOKEN_HEADER_NAME))
        candidates.push_back(std::move(value));
    if (auto value = request.cookie(SESSION_TOKEN_HEADER_NAME)) candidates.push_back(std::move(*value));
    // Every candidate is compared, so that the time taken does not tell which one matched.
    int is_match = 0;
    for (const std::string& candidate : candidates) {
        const Digest digest = digest_of(candidate);
        is_match |= static_cast<int>(CRYPTO_memcmp(digest.data(), expected.data(), digest.size()) == 0);
    }
    if (is_match != 0) return std::nullopt;

    HttpResponse refusal = HttpException(403, "Invalid or missing session token").to_response();
    refusal.headers.add("x-error-code", "invalid_session_token");
    return refusal;
}

HttpResponse session_token_cookie(const DrovanelSettings& settings) {
    HttpResponse response{.status = 204};
    const std::string token = settings.SESSION_TOKEN ? settings.SESSION_TOKEN->unwrap() : std::string();
    // No expiry: the cookie lives as long as the browser's session.
    response.headers.add("set-cookie", std::string(SESSION_TOKEN_HEADER_NAME) + "=" + token +
                                           "; HttpOnly; Path=/; SameSite=strict");
    return response;
}

void check_session_token_setting(const DrovanelSettings& settings) {
    if (!settings.SESSION_TOKEN.has_value()) return;
    const std::string& token = settings.SESSION_TOKEN->unwrap();
    if (token.empty()) {
        log::warning("The session token is empty: any page that sends an empty token passes the check");
        return;
    }
    const auto bad = std::find_if_not(token.begin(), token.end(), is_cookie_character);
    if (bad != token.end()) {
        throw InvalidSessionTokenSettingError(
            "SESSION_TOKEN holds a character a cookie cannot carry (blank, control character, ';', ',', '\"' "
            "or '\\') at position " +
            std::to_string(bad - token.begin() + 1));
    }
}

}  // namespace drovanel::web
