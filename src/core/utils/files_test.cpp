#include "core/utils/files.hpp"

#include <csignal>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace files_test_helpers {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A listening Unix-domain socket at `path`; closed (the file stays) on destruction.
class UnixSocket {
  public:
    explicit UnixSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ADD_FAILURE() << "bind";
    }
    ~UnixSocket() { ::close(fd_); }

  private:
    int fd_;
};

}  // namespace files_test_helpers

TEST(AtomicWriter, ReplacesTheTargetAndLeavesNoTemporary) {
    test::TempDir dir;
    const auto target = dir.path() / "state.json";
    files_test_helpers::write_file(target, "old");
    std::filesystem::path seen;
    atomic_writer_to(target, [&](const std::filesystem::path& temporary) {
        seen = temporary;
        EXPECT_EQ(temporary.filename(), "_TMP_state.json");
        EXPECT_EQ(temporary.parent_path().parent_path(), dir.path());
        files_test_helpers::write_file(temporary, "new");
    });
    EXPECT_EQ(files_test_helpers::read_file(target), "new");
    EXPECT_FALSE(std::filesystem::exists(seen.parent_path()));
    EXPECT_THAT(files_test_helpers::entries_of(dir.path()), ::testing::ElementsAre("state.json"));
}

TEST(AtomicWriter, InterruptedWriteLeavesTheOldFileAndNoTemporary) {
    test::TempDir dir;
    const auto target = dir.path() / "state.json";
    files_test_helpers::write_file(target, "old");
    struct Row {
        const char* name;
        std::function<void(const std::filesystem::path&)> body;
    };
    const std::vector<Row> rows = {
        {"body throws after a partial write",
         [](const std::filesystem::path& temporary) {
             files_test_helpers::write_file(temporary, "half");
             throw ValueError("interrupted");
         }},
        {"body writes nothing", [](const std::filesystem::path&) {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(atomic_writer_to(target, row.body, {.replace_if_exists = true}), Error);
        EXPECT_EQ(files_test_helpers::read_file(target), "old");
        EXPECT_THAT(files_test_helpers::entries_of(dir.path()), ::testing::ElementsAre("state.json"));
    }
}

TEST(AtomicWriter, TemporariesOfKilledWritersAreRemovedOnTheNextWriteAndLiveOnesKept) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const auto target = dir.path() / "credentials.json";
    // A writer killed in the middle of its write leaves its folder with a copy of the secret.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        atomic_writer_to(target, [](const fs::path& temporary) {
            files_test_helpers::write_file(temporary, "secret");
            ::kill(::getpid(), SIGKILL);
        });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(files_test_helpers::entries_of(dir.path()).size(), 1u);
    // Not ours: a folder of the same form holding something else.
    fs::create_directories(dir.path() / "tmpUser01");
    files_test_helpers::write_file(dir.path() / "tmpUser01" / "notes.txt", "keep");

    // A writer of the same target still at work in this process.
    atomic_writer_to(target, [&](const fs::path& live_temporary) {
        files_test_helpers::write_file(live_temporary, "live");
        atomic_writer_to(target,
                         [](const fs::path& temporary) { files_test_helpers::write_file(temporary, "new"); },
                         {.replace_if_exists = true});
        EXPECT_TRUE(fs::exists(live_temporary));
        EXPECT_THAT(files_test_helpers::entries_of(dir.path()),
                    ::testing::UnorderedElementsAre("credentials.json", "tmpUser01",
                                                    live_temporary.parent_path().filename().string()));
    });
    EXPECT_THAT(files_test_helpers::entries_of(dir.path()),
                ::testing::UnorderedElementsAre("credentials.json", "tmpUser01"));
    EXPECT_EQ(files_test_helpers::read_file(target), "live");
}

TEST(AtomicWriter, MultifileMovesEveryEntryOnlyOnSuccess) {
    test::TempDir dir;
    files_test_helpers::write_file(dir.path() / "id_rsa", "old key");
    EXPECT_THROW(atomic_multifile_writer_into(dir.path(),
                                              [](const std::filesystem::path& folder) {
                                                  files_test_helpers::write_file(folder / "id_rsa", "half");
                                                  throw TelvoError("ssh-keygen failed");
                                              }),
                 TelvoError);
    EXPECT_THAT(files_test_helpers::entries_of(dir.path()), ::testing::ElementsAre("id_rsa"));
    EXPECT_EQ(files_test_helpers::read_file(dir.path() / "id_rsa"), "old key");

    const int answer = atomic_multifile_writer_into(dir.path(), [](const std::filesystem::path& folder) {
        files_test_helpers::write_file(folder / "id_rsa", "new key");
        files_test_helpers::write_file(folder / "id_rsa.pub", "public");
        return 42;
    });
    EXPECT_EQ(answer, 42);
    EXPECT_THAT(files_test_helpers::entries_of(dir.path()), ::testing::ElementsAre("id_rsa", "id_rsa.pub"));
    EXPECT_EQ(files_test_helpers::read_file(dir.path() / "id_rsa"), "new key");
}

TEST(CopyDir, CopiesContentsModesAndTimesSkippingSocketsAndIgnoredNames) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const auto source = dir.path() / "src";
    fs::create_directories(source / "bin");
    files_test_helpers::write_file(source / "bin" / "ssh", "#!/bin/sh\n");
    fs::permissions(source / "bin" / "ssh", fs::perms::owner_all | fs::perms::group_read);
    files_test_helpers::write_file(source / "skip.me", "x");
    const auto old_time = fs::last_write_time(source / "bin" / "ssh") - std::chrono::hours(24);
    fs::last_write_time(source / "bin" / "ssh", old_time);
    files_test_helpers::UnixSocket socket(source / "agent.sock");

    ::testing::internal::CaptureStdout();
    copy_dir(source, dir.path() / "dest",
             {.ignore = [](const fs::path&, const std::vector<std::string>& names) {
                 std::vector<std::string> ignored;
                 for (const auto& name : names) {
                     if (name.ends_with(".me")) ignored.push_back(name);
                 }
                 return ignored;
             }});
    const auto printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(printed, "Ignoring socket: " + (source / "agent.sock").string() + "\n");
    EXPECT_THAT(files_test_helpers::entries_of(dir.path() / "dest"), ::testing::ElementsAre("bin"));
    const auto copy = dir.path() / "dest" / "bin" / "ssh";
    EXPECT_EQ(files_test_helpers::read_file(copy), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_all | fs::perms::group_read);
    EXPECT_EQ(fs::last_write_time(copy), old_time);

    // The destination must not exist unless asked.
    EXPECT_THROW(copy_dir(source, dir.path() / "dest"), FileSystemError);
    ::testing::internal::CaptureStdout();
    EXPECT_NO_THROW(copy_dir(source, dir.path() / "dest", {.dirs_exist_ok = true}));
    ::testing::internal::GetCapturedStdout();
}

TEST(CopyDir, LinksNeverLoopNorLeaveTheTree) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const auto source = dir.path() / "src";
    const auto outside = dir.path() / "outside";
    fs::create_directories(source / "lib");
    fs::create_directories(outside);
    files_test_helpers::write_file(source / "lib" / "libssl.so.3", "library");
    files_test_helpers::write_file(outside / "secret.txt", "private");
    fs::create_symlink("libssl.so.3", source / "lib" / "libssl.so");  // inside: followed
    fs::create_symlink("..", source / "lib" / "parent");              // back up the tree: a cycle
    fs::create_symlink(outside, source / "elsewhere");                // outside: kept as a link
    fs::create_symlink("missing", source / "dangling");               // nowhere: kept as a link

    copy_dir(source, dir.path() / "dest");

    const auto dest = dir.path() / "dest";
    EXPECT_FALSE(fs::is_symlink(dest / "lib" / "libssl.so"));
    EXPECT_EQ(files_test_helpers::read_file(dest / "lib" / "libssl.so"), "library");
    ASSERT_TRUE(fs::is_symlink(dest / "lib" / "parent"));
    EXPECT_EQ(fs::read_symlink(dest / "lib" / "parent"), "..");
    ASSERT_TRUE(fs::is_symlink(dest / "elsewhere"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "secret.txt")));
    EXPECT_TRUE(fs::is_symlink(dest / "dangling"));
}

TEST(CopyDir, ALinkAlreadyAtTheDestinationIsReplacedNotWrittenThrough) {
    namespace fs = std::filesystem;
    struct Row {
        const char* name;
        // Plants the source entry "entry" and, at the destination, a link to `victim` in its place.
        std::function<void(const fs::path& source, const fs::path& victim)> plant;
    };
    const std::vector<Row> rows = {
        {"a file over a link to a file",
         [](const fs::path& source, const fs::path& victim) {
             files_test_helpers::write_file(source / "entry", "copied");
             files_test_helpers::write_file(victim, "untouched");
         }},
        {"a folder over a link to a folder",
         [](const fs::path& source, const fs::path& victim) {
             fs::create_directories(source / "entry");
             fs::permissions(source / "entry", fs::perms::owner_all);
             files_test_helpers::write_file(source / "entry" / "notes.txt", "copied");
             fs::create_directories(victim);
             fs::permissions(victim, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const auto source = dir.path() / "src";
        const auto dest = dir.path() / "dest";
        const auto victim = dir.path() / "victim";
        fs::create_directories(source);
        fs::create_directories(dest);
        row.plant(source, victim);
        const auto victim_status = fs::status(victim);
        fs::create_symlink(victim, dest / "entry");

        copy_dir(source, dest, {.dirs_exist_ok = true});

        EXPECT_FALSE(fs::is_symlink(dest / "entry"));
        EXPECT_EQ(fs::status(victim).permissions(), victim_status.permissions());
        if (fs::is_directory(victim)) {
            EXPECT_THAT(files_test_helpers::entries_of(victim), ::testing::IsEmpty());
            EXPECT_EQ(files_test_helpers::read_file(dest / "entry" / "notes.txt"), "copied");
        } else {
            EXPECT_EQ(files_test_helpers::read_file(victim), "untouched");
            EXPECT_EQ(files_test_helpers::read_file(dest / "entry"), "copied");
        }
    }
}

TEST(CopyDir, FailuresAreCollectedAndTheRestIsCopied) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const auto source = dir.path() / "src";
    fs::create_directories(source);
    files_test_helpers::write_file(source / "a.txt", "a");
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
    files_test_helpers::write_file(source / "z.txt", "z");
    try {
        copy_dir(source, dir.path() / "dest");
        ADD_FAILURE() << "no error";
    } catch (const CopyDirError& e) {
        ASSERT_EQ(e.failures().size(), 1u);
        EXPECT_EQ(e.failures()[0].source, source / "pipe");
        EXPECT_THAT(e.what(), ::testing::HasSubstr("is a named pipe"));
    }
    EXPECT_EQ(files_test_helpers::read_file(dir.path() / "dest" / "z.txt"), "z");
}

}  // namespace drovanel

namespace drovanel {

TEST(FilterExcludedFiles, AppliesEveryIgnoreFileToItsOwnFolder) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    fs::create_directories(dir.path() / "pkg" / "build");
    files_test_helpers::write_file(dir.path() / ".gitignore", "# comment\n*.log\n/top_only.txt\nbuild/\n");
    files_test_helpers::write_file(dir.path() / "pkg" / ".gitignore", "!keep.log\ngenerated/**\n");
    struct Row {
        const char* file;
        bool is_kept;
    };
    const std::vector<Row> rows = {
        {"main.cpp", true},
        {"debug.log", false},  // unanchored: any depth
        {"pkg/deep/trace.log", false},
        {"pkg/keep.log", true},   // re-included by the inner file
        {"top_only.txt", false},  // anchored to the outer folder
        {"pkg/top_only.txt", true},
        {"pkg/build/out.o", false},         // a folder pattern excludes what lies inside
        {"build", true},                    // ...but not a file of that name
        {"pkg/generated/a/b.cpp", false},   // "**" across folders
        {"other/generated/a/b.cpp", true},  // the inner file does not reach outside its folder
    };
    std::vector<fs::path> files;
    for (const auto& row : rows) files.emplace_back(row.file);
    files.push_back(dir.path() / "absolute.log");
    const auto kept = filter_excluded_files(files, dir.path());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        EXPECT_EQ(std::find(kept.begin(), kept.end(), fs::path(row.file)) != kept.end(), row.is_kept);
    }
    EXPECT_EQ(std::find(kept.begin(), kept.end(), dir.path() / "absolute.log"), kept.end());
}

}  // namespace drovanel
