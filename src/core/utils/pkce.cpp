#include "core/utils/pkce.hpp"

#include <array>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/errors/errors.hpp"

namespace drovanel {
namespace pkce_detail {

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        // The system's random source failing leaves the process unable to make any secret: no
        // caller can recover from that.
        throw TelvoError("Could not get random bytes for a sign-in");
    }
    return bytes;
}

}  // namespace pkce_detail

std::string base64_url_without_padding(std::string_view bytes) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t index = 0;
    auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
    for (; index + 3 <= bytes.size(); index += 3) {
        const unsigned group = (at(index) << 16) | (at(index + 1) << 8) | at(index + 2);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += kAlphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - index;
    if (rest == 1) {
        const unsigned group = at(index) << 16;
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
    } else if (rest == 2) {
        const unsigned group = (at(index) << 16) | (at(index + 1) << 8);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
    }
    return out;
}

std::string pkce_code_challenge(std::string_view code_verifier) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(code_verifier.data(), code_verifier.size(), digest.data(), &size, EVP_sha256(), nullptr) !=
        1) {
        throw TelvoError("SHA-256 digest failed");
    }
    return base64_url_without_padding(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

PkceValues generate_pkce_verifier_challenge_and_state() {
    PkceValues values;
    values.state = base64_url_without_padding(pkce_detail::random_bytes(32));
    values.code_verifier = base64_url_without_padding(pkce_detail::random_bytes(64));
    values.code_challenge = pkce_code_challenge(values.code_verifier);
    return values;
}

}  // namespace drovanel
