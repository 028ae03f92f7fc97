// The sign-in callback's request target from any text: its query parameters are read without
// failing, and form-encoding what was read reads back as the same parameters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/config_service/anthropic_oauth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const auto parameters = drovanel::parse_query_parameters(target);
    std::vector<std::pair<std::string, std::string>> pairs(parameters.begin(), parameters.end());
    if (drovanel::parse_query_parameters("?" + drovanel::form_encode(pairs)) != parameters) std::abort();
    return 0;
}
