#include "database/sql/database_url.hpp"

#include <gtest/gtest.h>

#include "core/errors/errors.hpp"

namespace drovanel::sql {
namespace {

TEST(MaskDatabaseUrl, HidesEveryPasswordAndKeepsTheRest) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"postgresql://user:secret@host/db", "postgresql://user:***@host/db"},
        {"postgresql+psycopg://user:secret@host:5432/db?sslmode=require",
         "postgresql+psycopg://user:***@host:5432/db?sslmode=require"},
        {"postgresql://user:p@ss/w?rd@host/db", "postgresql://user:***@host/db"},
        {"postgresql://user:pa?ss=x@host/db", "postgresql://user:***@host/db"},
        {"postgresql://user:secret@host/db?application_name=a@b",
         "postgresql://user:***@host/db?application_name=a@b"},
        {"postgresql://user@host/db?password=secret&sslmode=disable",
         "postgresql://user@host/db?password=***&sslmode=disable"},
        {"postgresql://host/db?PASSWORD=secret", "postgresql://host/db?PASSWORD=***"},
        {"host=h user=u password=secret dbname=d", "host=h user=u password=*** dbname=d"},
        {"postgresql://user@host:5432/db", "postgresql://user@host:5432/db"},
        {"postgresql://host:5432/db", "postgresql://host:5432/db"},
        {"postgresql://user:@host/db", "postgresql://user:***@host/db"},
        {"sqlite:////home/me/.drovanel/database.db", "sqlite:////home/me/.drovanel/database.db"},
        {"sqlite:///:memory:", "sqlite:///:memory:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string masked = mask_database_url(c.url);
        EXPECT_EQ(masked, c.expected);
        EXPECT_EQ(masked.find("secret"), std::string::npos);
    }
}

TEST(DialectOfUrl, KnowsSqliteAndPostgresqlAndRefusesTheRestWithoutThePassword) {
    EXPECT_EQ(dialect_of_url("sqlite:///db.sqlite"), Dialect::SQLITE);
    EXPECT_EQ(dialect_of_url("postgresql://u@h/d"), Dialect::POSTGRESQL);
    EXPECT_EQ(dialect_of_url("postgres://u@h/d"), Dialect::POSTGRESQL);
    EXPECT_EQ(dialect_of_url("postgresql+psycopg2://u@h/d"), Dialect::POSTGRESQL);
    try {
        dialect_of_url("mysql://user:secret@host/db");
        FAIL() << "a MySQL URL was taken";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "Unsupported database URL: mysql://user:***@host/db");
    }
}

TEST(SqliteTargetOfUrl, OpensFilesAndUriFilenames) {
    struct Case {
        const char* url;
        const char* filename;
        bool is_uri;
    };
    const Case cases[] = {
        {"sqlite:///relative.db", "relative.db", false},
        {"sqlite:////abs/path/database.db", "/abs/path/database.db", false},
        {"sqlite:///file:/abs/database.db?mode=ro&uri=true", "file:/abs/database.db?mode=ro", true},
        {"sqlite:///file:/abs/database.db?uri=true", "file:/abs/database.db", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        SqliteTarget target = sqlite_target_of_url(c.url);
        EXPECT_EQ(target.filename, c.filename);
        EXPECT_EQ(target.is_uri, c.is_uri);
    }
    for (const char* url : {"sqlite:///:memory:", "sqlite:///", "sqlite:///db?mode=ro", "postgresql://h/d"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(sqlite_target_of_url(url), ValueError);
    }
}

}  // namespace
}  // namespace drovanel::sql
