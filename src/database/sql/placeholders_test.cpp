#include "database/sql/placeholders.hpp"

#include <gtest/gtest.h>

namespace drovanel::sql {
namespace {

TEST(NumberPlaceholders, NumbersOnlyPlaceholdersOutsideQuotesAndComments) {
    struct Case {
        const char* name;
        const char* statement;
        const char* expected;
        std::size_t count;
    };
    const Case cases[] = {
        {"none", "SELECT 1", "SELECT 1", 0},
        {"in order", "INSERT INTO t (a, b) VALUES (?, ?)", "INSERT INTO t (a, b) VALUES ($1, $2)", 2},
        {"adjacent", "SELECT ??", "SELECT $1$2", 2},
        {"in a string", "SELECT '?', ?", "SELECT '?', $1", 1},
        {"doubled quote in a string", "SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1", 1},
        {"escape string", "SELECT E'it\\'s ?', ?", "SELECT E'it\\'s ?', $1", 1},
        {"backslash in a plain string", "SELECT 'a\\', ?", "SELECT 'a\\', $1", 1},
        {"identifier ending in e is no escape string", "SELECT name'x?' FROM t WHERE a = ?",
         "SELECT name'x?' FROM t WHERE a = $1", 1},
        {"quoted identifier", "SELECT \"odd?name\" FROM t WHERE a = ?",
         "SELECT \"odd?name\" FROM t WHERE a = $1", 1},
        {"line comment", "SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2", 2},
        {"line comment at the end", "SELECT ? -- why?", "SELECT $1 -- why?", 1},
        {"nested block comment", "SELECT /* a /* b? */ c? */ ?", "SELECT /* a /* b? */ c? */ $1", 1},
        {"dollar quote", "SELECT $$ a ? b $$, ?", "SELECT $$ a ? b $$, $1", 1},
        {"tagged dollar quote", "SELECT $fn$ a $$ ? $fn$, ?", "SELECT $fn$ a $$ ? $fn$, $1", 1},
        {"numbered parameter is no dollar quote", "SELECT $1, ?", "SELECT $1, $1", 1},
        {"dollar inside an identifier", "SELECT a$b$ FROM t WHERE x = ?", "SELECT a$b$ FROM t WHERE x = $1",
         1},
        {"unterminated string", "SELECT 'abc ?", "SELECT 'abc ?", 0},
        {"unterminated comment", "SELECT ? /* ?", "SELECT $1 /* ?", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NumberedStatement numbered = number_placeholders(c.statement);
        EXPECT_EQ(numbered.text, c.expected);
        EXPECT_EQ(numbered.placeholder_count, c.count);
    }
}

}  // namespace
}  // namespace drovanel::sql
