// The `?` -> `$n` rewriter on any statement text: each placeholder grows by the digits of its
// number and nothing else changes length; without dollar signs in the input (no dollar quotes to
// open), the result holds no placeholder any more and rewrites to itself. (Unless a number runs
// into a word, as `?E'...'` becomes `$1E'...'`: PostgreSQL refuses a parameter with trailing junk,
// and the word no longer opens an escape string.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "database/sql/placeholders.hpp"

namespace {

bool is_word_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Whether some `$n` the rewriter wrote runs straight into a word.
bool has_number_running_into_a_word(std::string_view text) {
    for (std::size_t at = text.find('$'); at != std::string_view::npos; at = text.find('$', at + 1)) {
        std::size_t end = at + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end < text.size() && is_word_character(text[end])) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const drovanel::sql::NumberedStatement numbered = drovanel::sql::number_placeholders(text);

    std::size_t grown = 0;
    for (std::size_t n = 1; n <= numbered.placeholder_count; ++n) grown += std::to_string(n).size();
    if (numbered.text.size() != text.size() + grown) std::abort();

    if (text.find('$') == std::string_view::npos && !has_number_running_into_a_word(numbered.text)) {
        const drovanel::sql::NumberedStatement again = drovanel::sql::number_placeholders(numbered.text);
        if (again.placeholder_count != 0 || again.text != numbered.text) std::abort();
    }
    return 0;
}
