#pragma once

// Identity tokens: JWTs signed with RS256 by the identity provider, and the keys that verify them.
// The key is the PEM file at JWT_PUBLIC_KEY_PATH when that is set, else the entry of the provider's
// key set named by the token's `kid`. Keys are kept for the life of the process.
//
//   const json::Json header = read_token_header(token);        // InvalidTokenError
//   PublicKey key = get_public_key(settings, key_id);            // Error (a 500) when none
//   const json::Json claims = verify_token(token, key, settings.AUTHENTIK_CLIENT_ID, now);

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "config/settings.hpp"
#include "core/errors/errors.hpp"
#include "core/models/json_fwd.hpp"

namespace drovanel::web {

// The token is malformed, fails verification or lacks claims: the request is refused with 401.
class InvalidTokenError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// No verification key could be had (no `kid`, none in the key set, key set or key file unreadable):
// a failure of the server's set-up or of the provider, not of the token.
class PublicKeyUnavailableError : public Error {
  public:
    using Error::Error;
};

// An RSA public key.
using PublicKey = std::shared_ptr<EVP_PKEY>;

// A new key set is asked for an unknown key id at most this often per key-set URL.
inline constexpr std::chrono::seconds kKeySetRefetchCooldown{60};
// Calls to the identity provider.
inline constexpr std::chrono::seconds kIdentityProviderConnectTimeout{10};
inline constexpr std::chrono::seconds kIdentityProviderTimeout{30};

// The token's header, unverified. InvalidTokenError when it is not three base64url parts with a
// JSON object for a header, or when it names any algorithm but RS256: the algorithm is refused
// before any key is looked up.
json::Json read_token_header(std::string_view token);

PublicKey get_public_key(const DrovanelSettings& settings, const std::optional<std::string>& key_id);

// The claims of a token whose RS256 signature `key` verifies, whose `exp` and `nbf` (when present)
// hold at `now`, and whose `aud` (when present) holds `audience`. InvalidTokenError otherwise.
json::Json verify_token(std::string_view token, const PublicKey& key, std::string_view audience,
                        std::chrono::system_clock::time_point now);

// The key of a PEM SubjectPublicKeyInfo text, or of a JSON Web Key's RSA members `n` and `e`.
PublicKey public_key_from_pem(std::string_view pem);
PublicKey public_key_from_jwk(const json::Json& jwk);

}  // namespace drovanel::web
