#pragma once

// Statements are written once with `?` placeholders; libpq numbers them ($1, $2...).

#include <cstddef>
#include <string>
#include <string_view>

namespace drovanel::sql {

struct NumberedStatement {
    std::string text;
    std::size_t placeholder_count = 0;
};

// Replaces each `?` by `$1`, `$2`... in order, except inside string literals ('...', E'...' with
// backslash escapes, $tag$...$tag$), quoted identifiers and comments (-- and nested /* */).
// PostgreSQL's JSON operators spelled with `?` cannot be told apart: use jsonb_exists() and its kin.
NumberedStatement number_placeholders(std::string_view statement);

}  // namespace drovanel::sql
