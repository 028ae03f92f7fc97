#pragma once

// Values for an OAuth authorisation-code sign-in with PKCE (RFC 7636, method S256).

#include <string>
#include <string_view>

namespace drovanel {

struct PkceValues {
    // URL-safe base64 without padding of 32 random bytes (43 characters).
    std::string state;
    // The same of 64 random bytes (86 characters; the RFC allows 43 to 128).
    std::string code_verifier;
    // URL-safe base64 without padding of the SHA-256 digest of the verifier's text.
    std::string code_challenge;
};

// Fresh values from the system's cryptographic source on every call.
PkceValues generate_pkce_verifier_challenge_and_state();

// The S256 challenge of a verifier.
std::string pkce_code_challenge(std::string_view code_verifier);

// URL-safe base64 ("-" and "_" for "+" and "/"), without "=" padding.
std::string base64_url_without_padding(std::string_view bytes);

}  // namespace drovanel
