// The `?` -> `$n` rewriter on any statement text: each placeholder grows by the digits of its
// number and nothing else changes length; without dollar signs in the input (no dollar quotes to
// open), the result holds no placeholder any more and rewrites to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "database/sql/placeholders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const drovanel::sql::NumberedStatement numbered = drovanel::sql::number_placeholders(text);

    std::size_t grown = 0;
    for (std::size_t n = 1; n <= numbered.placeholder_count; ++n) grown += std::to_string(n).size();
    if (numbered.text.size() != text.size() + grown) std::abort();

    if (text.find('$') == std::string_view::npos) {
        const drovanel::sql::NumberedStatement again = drovanel::sql::number_placeholders(numbered.text);
        if (again.placeholder_count != 0 || again.text != numbered.text) std::abort();
    }
    return 0;
}
