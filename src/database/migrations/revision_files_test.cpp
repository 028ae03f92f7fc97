#include "database/migrations/revision_files.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "database/migrations/revisions.hpp"

namespace drovanel::database {
namespace {

using sql::Dialect;

TEST(RevisionFiles, AWrittenFileParsesBackToItsIdPredecessorAndExactScript) {
    const std::string script = "\nCREATE TABLE a (\n    x VARCHAR\n);\n-- Follows: nothing\n";
    for (std::string_view down : {"", "0001_initial"}) {
        const std::string text = revision_file_text("0002_add_a", down, script);
        const ParsedRevisionFile parsed = parse_revision_file(text);
        EXPECT_EQ(parsed.id, "0002_add_a");
        EXPECT_EQ(parsed.down_revision, down);
        EXPECT_EQ(parsed.script, script) << "the script is run byte for byte as written";
    }
    EXPECT_EQ(revision_file_text("0001_initial", "", "\nX;\n"),
              "-- Revision: 0001_initial\n-- Follows: <base>\n\nX;\n");
}

TEST(RevisionFiles, MalformedHeadersAreRefused) {
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"no header", "CREATE TABLE a (x INTEGER);\n"},
        {"no follows line", "-- Revision: 0002_a\nCREATE TABLE a (x INTEGER);\n"},
        {"header without line end", "-- Revision: 0002_a"},
        {"empty id", "-- Revision: \n-- Follows: <base>\n"},
        {"id with a path", "-- Revision: ../../etc/x\n-- Follows: <base>\n"},
        {"predecessor with blanks", "-- Revision: 0002_a\n-- Follows: 0001 initial\n"},
        {"empty predecessor", "-- Revision: 0002_a\n-- Follows: \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(parse_revision_file(c.text), RevisionFileError);
    }
}

struct Files {
    std::vector<std::string> names;
    std::vector<std::string> texts;
    std::vector<RevisionFile> files() const {
        std::vector<RevisionFile> out;
        for (std::size_t i = 0; i < names.size(); ++i) out.push_back({names[i], texts[i]});
        return out;
    }
    void add(std::string_view id, std::string_view down, Dialect dialect, std::string_view script = "\n;\n") {
        names.push_back(revision_file_name(id, dialect));
        texts.push_back(revision_file_text(id, down, script));
    }
    void add_both(std::string_view id, std::string_view down) {
        add(id, down, Dialect::SQLITE, "\nsqlite;\n");
        add(id, down, Dialect::POSTGRESQL, "\npostgresql;\n");
    }
};

TEST(RevisionFiles, FilesInAnyOrderChainFromTheBaseWithEachDialectsScript) {
    Files files;
    files.add_both("0003_c", "0002_b");
    files.add_both("0001_a", "");
    files.add_both("0002_b", "0001_a");
    const std::vector<Revision> chain = chain_revisions(files.files());
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0].id, "0001_a");
    EXPECT_EQ(chain[0].down_revision, "");
    EXPECT_EQ(chain[1].id, "0002_b");
    EXPECT_EQ(chain[2].id, "0003_c");
    EXPECT_EQ(chain[2].down_revision, "0002_b");
    EXPECT_EQ(chain[2].sqlite_script, "\nsqlite;\n");
    EXPECT_EQ(chain[2].postgresql_script, "\npostgresql;\n");
}

TEST(RevisionFiles, FoldersThatMakeNoSingleChainAreRefused) {
    struct Case {
        const char* name;
        std::function<void(Files&)> change;
        const char* reason;
    };
    const Case cases[] = {
        {"a dialect missing", [](Files& f) { f.add("0003_c", "0002_b", Dialect::SQLITE); },
         "lacks its PostgreSQL file"},
        {"a fork", [](Files& f) { f.add_both("0003_c", "0001_a"); }, "both follow 0001_a"},
        {"a second first", [](Files& f) { f.add_both("0009_z", ""); }, "both follow <base>"},
        {"a gap", [](Files& f) { f.add_both("0004_d", "0003_c"); }, "not in the chain"},
        {"dialects disagree",
         [](Files& f) {
             f.add("0003_c", "0002_b", Dialect::SQLITE);
             f.add("0003_c", "0001_a", Dialect::POSTGRESQL);
         },
         "follow different revisions"},
        {"a name other than the header's id",
         [](Files& f) {
             f.add_both("0003_c", "0002_b");
             f.names.back() = "0003_other.postgresql.sql";
         },
         "must be named"},
        {"a malformed file named",
         [](Files& f) {
             f.names.push_back("broken.sqlite.sql");
             f.texts.push_back("CREATE TABLE x (y INTEGER);\n");
         },
         "broken.sqlite.sql"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Files files;
        files.add_both("0001_a", "");
        files.add_both("0002_b", "0001_a");
        c.change(files);
        try {
            chain_revisions(files.files());
            ADD_FAILURE() << "accepted";
        } catch (const RevisionFileError& error) {
            EXPECT_NE(std::string_view(error.what()).find(c.reason), std::string_view::npos) << error.what();
        }
    }
}

TEST(RevisionFiles, TheSourceFolderReadsAsTheRevisionsTheBuildEmbedded) {
    const RevisionFolder folder(revisions_folder());
    const std::span<const Revision> embedded = migration_revisions();
    ASSERT_EQ(folder.revisions().size(), embedded.size());
    ASSERT_FALSE(embedded.empty());
    EXPECT_EQ(embedded.front().id, "0001_initial");
    for (std::size_t i = 0; i < embedded.size(); ++i) {
        SCOPED_TRACE(embedded[i].id);
        EXPECT_EQ(folder.revisions()[i].id, embedded[i].id);
        EXPECT_EQ(folder.revisions()[i].down_revision, embedded[i].down_revision);
        EXPECT_EQ(folder.revisions()[i].sqlite_script, embedded[i].sqlite_script);
        EXPECT_EQ(folder.revisions()[i].postgresql_script, embedded[i].postgresql_script);
    }
}

}  // namespace
}  // namespace drovanel::database
