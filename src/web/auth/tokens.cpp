#include "web/auth/tokens.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "core/http/http_client.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "web/auth/identity_provider.hpp"

namespace drovanel::web {
namespace {

constexpr std::string_view kInvalidCredentials = "Could not validate credentials.";

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* pointer) const { Free(pointer); }
};
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
using KeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;

PublicKey owned(EVP_PKEY* key) {
    return PublicKey(key, EVP_PKEY_free);
}

int base64_url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Unpadded base64url (trailing "=" tolerated); absent for any other character or a bad length.
std::optional<std::string> decode_base64_url(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = base64_url_value(c);
        if (value < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return out;
}

struct TokenParts {
    std::string_view header;
    std::string_view payload;
    std::string_view signature;
    std::string_view signing_input;
};

TokenParts split_token(std::string_view token) {
    const std::size_t first = token.find('.');
    const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        throw InvalidTokenError(std::string(kInvalidCredentials));
    return {token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1),
            token.substr(0, second)};
}

json::Json decode_json_part(std::string_view part) {
    const std::optional<std::string> text = decode_base64_url(part);
    if (!text) throw InvalidTokenError(std::string(kInvalidCredentials));
    json::Json value = json::Json::parse(*text, nullptr, false);
    if (!value.is_object()) throw InvalidTokenError(std::string(kInvalidCredentials));
    return value;
}

[[noreturn]] void refuse(std::string_view reason) {
    // The reason only: the token itself is a credential.
    log::debug("Identity token refused: {}", reason);
    throw InvalidTokenError(std::string(kInvalidCredentials));
}

std::optional<double> numeric_date(const json::Json& claims, const char* name) {
    const auto found = claims.find(name);
    if (found == claims.end()) return std::nullopt;
    if (!found->is_number() || !std::isfinite(found->get<double>()))
        refuse(fmt::format("{} is not a number", name));
    return found->get<double>();
}

void check_audience(const json::Json& claims, std::string_view audience) {
    const auto found = claims.find("aud");
    if (found == claims.end()) return;
    if (found->is_string()) {
        if (found->get<std::string>() != audience) refuse("wrong audience");
        return;
    }
    if (!found->is_array()) refuse("aud is neither a string nor a list");
    bool is_listed = false;
    for (const json::Json& entry : *found) {
        if (!entry.is_string()) refuse("aud lists a value that is not a string");
        is_listed = is_listed || entry.get<std::string>() == audience;
    }
    if (!is_listed) refuse("wrong audience");
}

// Keys live as long as the process: the key file's per path, the key set's per (URL, key id).
struct KeyCaches {
    std::mutex mutex;
    std::map<std::string, PublicKey> by_path;
    std::map<std::pair<std::string, std::string>, PublicKey> by_url_and_key_id;
    std::map<std::string, std::chrono::steady_clock::time_point> last_fetch_by_url;
};

KeyCaches& key_caches() {
    static KeyCaches caches;
    return caches;
}

PublicKey key_from_file(const std::string& path) {
    KeyCaches& caches = key_caches();
    {
        std::lock_guard lock(caches.mutex);
        if (auto found = caches.by_path.find(path); found != caches.by_path.end()) return found->second;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) throw PublicKeyUnavailableError("Could not open the public key file at " + path);
    const std::string pem{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) throw PublicKeyUnavailableError("Could not read the public key file at " + path);
    PublicKey key = public_key_from_pem(pem);
    std::lock_guard lock(caches.mutex);
    return caches.by_path.emplace(path, std::move(key)).first->second;
}

// Every RSA key of the set, by id.
std::map<std::string, PublicKey> fetch_key_set(const std::string& url) {
    http::Request request{.url = url,
                          .headers = {{"Accept", "application/json"}},
                          .timeout = kIdentityProviderTimeout,
                          .connect_timeout = kIdentityProviderConnectTimeout};
    const http::Response response = http::send(request);
    if (response.status < 200 || response.status >= 300)
        throw PublicKeyUnavailableError(fmt::format("The key set at {} answered {}", url, response.status));
    const json::Json document = json::Json::parse(response.body, nullptr, false);
    const auto keys = document.is_object() ? document.find("keys") : document.end();
    if (keys == document.end() || !keys->is_array())
        throw PublicKeyUnavailableError(fmt::format("The key set at {} holds no list of keys", url));
    std::map<std::string, PublicKey> found;
    for (const json::Json& entry : *keys) {
        if (!entry.is_object() || !entry.contains("kid") || !entry["kid"].is_string()) continue;
        try {
            found.emplace(entry["kid"].get<std::string>(), public_key_from_jwk(entry));
        } catch (const PublicKeyUnavailableError& error) {
            log::debug("Skipped a key of the key set at {}: {}", url, error.what());
        }
    }
    return found;
}

PublicKey key_from_key_set(const std::string& url, const std::string& key_id) {
    KeyCaches& caches = key_caches();
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(caches.mutex);
        if (auto found = caches.by_url_and_key_id.find({url, key_id});
            found != caches.by_url_and_key_id.end())
            return found->second;
        // Unknown ids are the client's to choose: without a pause, each would cost a fetch.
        auto last = caches.last_fetch_by_url.find(url);
        if (last != caches.last_fetch_by_url.end() && now - last->second < kKeySetRefetchCooldown)
            throw PublicKeyUnavailableError(
                fmt::format("No key found with ID {} in JWKS at {}", key_id, url));
        caches.last_fetch_by_url[url] = now;
    }
    std::map<std::string, PublicKey> keys = fetch_key_set(url);
    std::lock_guard lock(caches.mutex);
    for (auto& [id, key] : keys) caches.by_url_and_key_id.try_emplace({url, id}, std::move(key));
    auto found = caches.by_url_and_key_id.find({url, key_id});
    if (found == caches.by_url_and_key_id.end())
        throw PublicKeyUnavailableError(fmt::format("No key found with ID {} in JWKS at {}", key_id, url));
    return found->second;
}

}  // namespace

json::Json read_token_header(std::string_view token) {
    json::Json header = decode_json_part(split_token(token).header);
    const auto algorithm = header.find("alg");
    if (algorithm == header.end() || !algorithm->is_string() || algorithm->get<std::string>() != "RS256")
        refuse("the algorithm is not RS256");
    // Extensions that must be understood: we understand none.
    if (header.contains("crit")) refuse("the header lists critical extensions");
    if (header.contains("kid") && !header["kid"].is_string()) refuse("kid is not a string");
    return header;
}

PublicKey get_public_key(const DrovanelSettings& settings, const std::optional<std::string>& key_id) {
    if (settings.JWT_PUBLIC_KEY_PATH.has_value()) return key_from_file(*settings.JWT_PUBLIC_KEY_PATH);
    const std::string url = get_jwks_url(settings);
    if (!key_id.has_value())
        throw PublicKeyUnavailableError(
            fmt::format("The token names no key ID to look up in JWKS at {}", url));
    return key_from_key_set(url, *key_id);
}

json::Json verify_token(std::string_view token, const PublicKey& key, std::string_view audience,
                        std::chrono::system_clock::time_point now) {
    const TokenParts parts = split_token(token);
    read_token_header(token);
    const std::optional<std::string> signature = decode_base64_url(parts.signature);
    if (!signature) refuse("the signature is not base64url");

    DigestContextPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        throw Error("Could not set up a signature verification");
    if (EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                         signature->size(),
                         reinterpret_cast<const unsigned char*>(parts.signing_input.data()),
                         parts.signing_input.size()) != 1)
        refuse("the signature does not verify");

    json::Json claims = decode_json_part(parts.payload);
    const double seconds_now = std::chrono::duration<double>(now.time_since_epoch()).count();
    if (const auto expiry = numeric_date(claims, "exp"); expiry && *expiry <= seconds_now) refuse("expired");
    if (const auto not_before = numeric_date(claims, "nbf"); not_before && *not_before > seconds_now)
        refuse("not valid yet");
    check_audience(claims, audience);
    return claims;
}

PublicKey public_key_from_pem(std::string_view pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw Error("Could not read a PEM text");
    PublicKey key = owned(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1)
        throw PublicKeyUnavailableError("The public key file holds no RSA public key");
    return key;
}

PublicKey public_key_from_jwk(const json::Json& jwk) {
    auto member = [&](const char* name) -> std::string {
        const auto found = jwk.find(name);
        if (found == jwk.end() || !found->is_string())
            throw PublicKeyUnavailableError(fmt::format("The key has no member {}", name));
        std::optional<std::string> bytes = decode_base64_url(found->get<std::string>());
        if (!bytes || bytes->empty())
            throw PublicKeyUnavailableError(fmt::format("The key's member {} is not base64url", name));
        return *bytes;
    };
    if (!jwk.contains("kty") || jwk["kty"] != "RSA")
        throw PublicKeyUnavailableError("The key is not an RSA key");
    const std::string modulus = member("n");
    const std::string exponent = member("e");
    auto bignum = [](const std::string& bytes) {
        return BignumPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()), nullptr));
    };
    BignumPtr n = bignum(modulus);
    BignumPtr e = bignum(exponent);
    ParamBuildPtr build(OSSL_PARAM_BLD_new());
    if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        throw Error("Could not hold an RSA key's members");
    ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    KeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        throw PublicKeyUnavailableError("The key's members make no RSA key");
    return owned(key);
}

}  // namespace drovanel::web
