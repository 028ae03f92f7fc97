#include "test_support/signing_keys.hpp"

#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "core/utils/pkce.hpp"

namespace drovanel::test {
namespace {

void check(bool is_ok, const char* what) {
    if (!is_ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

std::string bignum_member(EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    check(EVP_PKEY_get_bn_param(key, name, &value) == 1, name);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(value);
    return base64_url_without_padding(bytes);
}

std::string signing_input(std::string_view header_json, std::string_view claims_json) {
    return base64_url_without_padding(header_json) + "." + base64_url_without_padding(claims_json);
}

}  // namespace

struct SigningKey::Pair {
    EVP_PKEY* key = nullptr;
};

SigningKey::SigningKey() : pair_(std::make_unique<Pair>()) {
    pair_->key = EVP_RSA_gen(2048);
    check(pair_->key != nullptr, "EVP_RSA_gen");
}

SigningKey::~SigningKey() {
    EVP_PKEY_free(pair_->key);
}

const SigningKey& SigningKey::shared() {
    static const SigningKey key;
    return key;
}

std::string SigningKey::public_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    check(bio != nullptr && PEM_write_bio_PUBKEY(bio, pair_->key) == 1, "PEM_write_bio_PUBKEY");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string SigningKey::modulus() const {
    return bignum_member(pair_->key, OSSL_PKEY_PARAM_RSA_N);
}

std::string SigningKey::exponent() const {
    return bignum_member(pair_->key, OSSL_PKEY_PARAM_RSA_E);
}

std::string SigningKey::jwk(std::string_view key_id) const {
    return R"({"kty":"RSA","kid":")" + std::string(key_id) + R"(","use":"sig","alg":"RS256","n":")" +
           modulus() + R"(","e":")" + exponent() + R"("})";
}

std::string SigningKey::signature_of(std::string_view input) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    check(context != nullptr && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, pair_->key) == 1,
          "EVP_DigestSignInit");
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    check(EVP_DigestSign(context, nullptr, &size, data, input.size()) == 1, "EVP_DigestSign");
    std::string signature(size, '\0');
    check(EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size, data,
                         input.size()) == 1,
          "EVP_DigestSign");
    EVP_MD_CTX_free(context);
    signature.resize(size);
    return signature;
}

std::string SigningKey::sign_rs256(std::string_view header_json, std::string_view claims_json) const {
    const std::string input = signing_input(header_json, claims_json);
    return input + "." + base64_url_without_padding(signature_of(input));
}

std::string sign_hs256(std::string_view header_json, std::string_view claims_json, std::string_view secret) {
    const std::string input = signing_input(header_json, claims_json);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    check(HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
               reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &size) != nullptr,
          "HMAC");
    return input + "." + base64_url_without_padding(std::string_view(reinterpret_cast<char*>(digest), size));
}

std::string unsigned_token(std::string_view header_json, std::string_view claims_json) {
    return signing_input(header_json, claims_json) + ".";
}

}  // namespace drovanel::test
