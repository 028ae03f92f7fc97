#pragma once

// Ids derived from seeds and e-mail addresses: the same input gives the same id on every machine.

#include <string>
#include <string_view>

namespace drovanel {

// "0" and the first 25 hexadecimal digits of the MD5 digest of `seed`: always a valid TypeID suffix
// (hexadecimal digits are in the alphabet, and the leading "0" keeps the value within 128 bits).
std::string get_deterministic_typeid_suffix(std::string_view seed);

// The MD5 digest of the address as 32 lower-case hexadecimal digits.
std::string create_user_id(std::string_view email);

// The MD5 digest of "organization:" and the address as 32 lower-case hexadecimal digits.
std::string create_organization_id(std::string_view email);

}  // namespace drovanel
