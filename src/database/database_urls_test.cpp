#include "database/database_urls.hpp"

#include <gtest/gtest.h>

#include "core/errors/assertion_error.hpp"
#include "test_support/failures.hpp"

namespace drovanel::database {
namespace {

TEST(DatabaseUrls, ReadThePathAndTheReadOnlyForm) {
    struct Case {
        const char* url;
        std::optional<std::filesystem::path> path;
        bool is_read_only;
    };
    const Case cases[] = {
        {"sqlite:////home/me/.drovanel/database.db", "/home/me/.drovanel/database.db", false},
        {"sqlite:///relative/database.db", "relative/database.db", false},
        {"sqlite:////data/db.sqlite?timeout=5", "/data/db.sqlite", false},
        {"sqlite:///:memory:", std::nullopt, false},
        {"sqlite:///file:shared?mode=memory&cache=shared&uri=true", std::nullopt, false},
        {"postgresql://user:secret@host/db", std::nullopt, false},
        {"sqlite:///file:/data/database.db?mode=ro", "file:/data/database.db", true},
        {"sqlite:///file:/data/database.db?mode=ro&uri=true", "file:/data/database.db", true},
        {"sqlite:////data/database.db?mode=ro", "/data/database.db", false},
        {"sqlite:///file:/data/database.db?mode=rw", "file:/data/database.db", false},
        {"sqlite:///file:/data/database.db?mode=ro&mode=ro", "file:/data/database.db", false},
        {"sqlite:///file:/data/database.db", "file:/data/database.db", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(maybe_get_db_path(c.url), c.path);
        EXPECT_EQ(is_read_only_sqlite_url(c.url), c.is_read_only);
    }
}

TEST(DatabaseUrls, ConvertOnlyPlainSqliteFileUrlsToTheReadOnlyForm) {
    EXPECT_EQ(convert_sqlite_url_to_read_only_format("sqlite:////data/database.db"),
              "sqlite:///file:/data/database.db?mode=ro&uri=true");
    EXPECT_EQ(convert_sqlite_url_to_read_only_format("sqlite:///database.db"),
              "sqlite:///file:database.db?mode=ro&uri=true");
    EXPECT_TRUE(
        is_read_only_sqlite_url(convert_sqlite_url_to_read_only_format("sqlite:////data/database.db")));

    struct Case {
        const char* url;
        const char* message;
    };
    const Case refused[] = {
        {"postgresql://user@host/db", "Not an sqlite URL."},
        {"sqlite:///:memory:", "Cannot convert in-memory sqlite URL to read-only format."},
        {"sqlite:///file:/data/database.db?mode=ro", "Conversion of file: URLs is not implemented."},
        {"sqlite:////data/database.db?timeout=5",
         "Conversion of URLs with query parameters is not implemented."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.url);
        std::exception_ptr failure = test::failure_of([&] { convert_sqlite_url_to_read_only_format(c.url); });
        const auto* error = exception_cast<AssertionError>(failure);
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(error->what(), c.message);
    }
}

}  // namespace
}  // namespace drovanel::database
