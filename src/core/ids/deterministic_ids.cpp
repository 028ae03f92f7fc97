#include "core/ids/deterministic_ids.hpp"

#include <array>
#include <iterator>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/errors/errors.hpp"

namespace drovanel::deterministic_ids_detail {

std::string md5_hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_md5(), nullptr) != 1 || size != 16) {
        throw Error("MD5 digest failed");
    }
    std::string hex;
    hex.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
    return hex;
}

}  // namespace drovanel::deterministic_ids_detail

namespace drovanel {

std::string get_deterministic_typeid_suffix(std::string_view seed) {
    return "0" + deterministic_ids_detail::md5_hex(seed).substr(0, 25);
}

std::string create_user_id(std::string_view email) {
    return deterministic_ids_detail::md5_hex(email);
}

std::string create_organization_id(std::string_view email) {
    return deterministic_ids_detail::md5_hex(fmt::format("organization:{}", email));
}

}  // namespace drovanel
