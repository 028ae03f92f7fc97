#pragma once

// RSA keys made in the test, and JSON Web Tokens signed with them (or with HMAC, or not at all), for
// tests of token verification. Headers and claims are JSON texts, written as the test wants them.
//
//   const test::SigningKey& key = test::SigningKey::shared();
//   std::string token = key.sign_rs256(R"({"alg":"RS256","kid":"k1"})", R"({"sub":"a@b.c"})");
//   write(path, key.public_pem());

#include <memory>
#include <string>
#include <string_view>

namespace drovanel::test {

class SigningKey {
  public:
    // A fresh 2048-bit key pair.
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // One key per test program: making one takes tens of milliseconds.
    static const SigningKey& shared();

    // The public key as a PEM SubjectPublicKeyInfo.
    std::string public_pem() const;
    // Its JSON Web Key members, base64url without padding.
    std::string modulus() const;
    std::string exponent() const;
    // A key-set entry {"kty":"RSA","kid":...,"use":"sig","alg":"RS256","n":...,"e":...}.
    std::string jwk(std::string_view key_id) const;

    // "<header>.<claims>.<signature>", each part base64url.
    std::string sign_rs256(std::string_view header_json, std::string_view claims_json) const;
    // The bare RS256 signature of `input`.
    std::string signature_of(std::string_view input) const;

  private:
    struct Pair;
    std::unique_ptr<Pair> pair_;
};

// A token signed with HMAC-SHA256 under `secret`.
std::string sign_hs256(std::string_view header_json, std::string_view claims_json, std::string_view secret);
// A token of `alg: none`: its signature part is empty.
std::string unsigned_token(std::string_view header_json, std::string_view claims_json);

}  // namespace drovanel::test
