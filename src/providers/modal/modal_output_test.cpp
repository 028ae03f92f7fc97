#include "providers/modal/modal_output.hpp"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/utils/files.hpp"
#include "test_support/fake_modal_backend.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

std::string read_all(const std::filesystem::path& path) {
    std::ifstream stream(path);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

std::vector<log::Record> modal_records(const test::LogCapture& capture) {
    std::vector<log::Record> result;
    for (const auto& record : capture.records()) {
        if (record.field_text("source") == "modal") result.push_back(record);
    }
    return result;
}

TEST(DedupeStringIOTest, DropsRepeatsButNotAcrossABlank) {
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        std::string buffer;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"identical twice is written once", {"Building\n", "Building\n"}, "Building\n", {"Building"}},
        {"surrounding blanks do not make a piece new", {"step 1\n", "  step 1  \n"}, "step 1\n", {"step 1"}},
        {"a blank between writes both", {"step\n", "\n", "step\n"}, "step\nstep\n", {"step", "step"}},
        {"blank pieces alone are dropped", {"  \n", "\t"}, "", {}},
        {"different pieces all written", {"a", "b", "a"}, "aba", {"a", "b", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::LogCapture capture;
        DedupeStringIO buffer;
        ModalLogInterface terminal;
        for (const auto& piece : c.pieces) {
            buffer.write(piece);
            terminal.write(piece);
        }
        EXPECT_EQ(buffer.value(), c.buffer);
        std::vector<std::string> logged;
        for (const auto& record : modal_records(capture)) {
            logged.push_back(record.message);
            EXPECT_EQ(record.level.no, log::kDebug.no);
        }
        EXPECT_EQ(logged, c.logged);
    }
}

TEST(ModalLogInterfaceTest, RecordsCarryTheAppOnceKnown) {
    const test::LogCapture capture;
    ModalLogInterface terminal;
    terminal.write("before\n");
    terminal.set_app("ap-1", "build-1");
    terminal.write("after\n");
    const auto records = modal_records(capture);
    ASSERT_EQ(records.size(), 2U);
    ASSERT_NE(records[0].field("app_id"), nullptr);
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(*records[0].field("app_id")));
    EXPECT_EQ(records[1].field_text("app_id"), "ap-1");
    EXPECT_EQ(records[1].field_text("app_name"), "build-1");
}

TEST(PrivateLogFileTest, CreatesANewPrivateFileOnly) {
    const test::TempDir dir;
    const auto folder = dir.path() / "logs" / "modal";
    const auto path = folder / "out.log";
    {
        PrivateLogFile file(path);
        file.write("hello\n");
    }
    EXPECT_EQ(read_all(path), "hello\n");
    struct stat file_status {};
    ASSERT_EQ(::stat(path.c_str(), &file_status), 0);
    EXPECT_EQ(file_status.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(folder.c_str(), &file_status), 0);
    EXPECT_EQ(file_status.st_mode & 0777, 0700U);

    EXPECT_THROW(PrivateLogFile{path}, FileSystemError) << "an existing file is never reopened";
    const auto link = folder / "link.log";
    std::filesystem::create_symlink(dir.path() / "elsewhere.log", link);
    EXPECT_THROW(PrivateLogFile{link}, FileSystemError) << "a planted link is never followed";
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere.log"));
}

TEST(PlimsetOutputTest, WritesToEveryChosenPlaceAndSaysWhere) {
    const test::TempDir dir;
    const test::LogCapture capture;
    const auto log_file = dir.path() / "modal" / "run.log";
    enable_plimset_output({.log_file_path = log_file, .log_to_file = true, .log_to_terminal = true},
                          [&](PlimsetOutput& output) {
                              output.output_manager->print_log("line one\n");
                              output.output_manager->print_log("line one\n");
                              EXPECT_EQ(output.buffer->value(), "line one\n");
                          });
    EXPECT_EQ(read_all(log_file), "line one\nline one\n") << "the file keeps everything; the buffer dedupes";
    EXPECT_THAT(
        capture.messages(),
        Contains(fmt::format("Enabling plimset output. Logging to `{}` and terminal", log_file.string())));
}

TEST(PlimsetOutputTest, DefaultFileIsInOurLogFolder) {
    const test::TempDir dir;
    enable_plimset_output({.log_folder = dir.path() / "logs", .log_to_file = true, .log_to_terminal = false},
                          [&](PlimsetOutput& output) {
                              EXPECT_EQ(output.terminal, nullptr);
                              output.output_manager->print_log("x\n");
                          });
    // Runs in the same second get files of their own.
    for (int again = 0; again < 2; ++again) {
        enable_plimset_output(
            {.log_folder = dir.path() / "logs", .log_to_file = true, .log_to_terminal = false},
            [&](PlimsetOutput& output) { output.output_manager->print_log("x\n"); });
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "logs"))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 3U);
    for (const auto& file : files) {
        EXPECT_TRUE(file.filename().string().starts_with("plimset-"));
        EXPECT_EQ(file.extension(), ".log");
        EXPECT_EQ(read_all(file), "x\n");
    }
    EXPECT_THROW(enable_plimset_output({.log_to_file = true}, [](PlimsetOutput&) {}), ValueError)
        << "no predictable path in a shared folder is made up";
}

TEST(UseModalAppTest, RunsTheAppForTheScopeWithItsOutputCaptured) {
    const test::LogCapture capture;
    test::FakeModalBackend backend;
    const auto app_id =
        use_modal_app(backend, "build-7", {.is_detached = true}, [&](ModalAppWithOutputBuffer& app) {
            EXPECT_EQ(app.run.app_name, "build-7");
            EXPECT_TRUE(backend.apps().at(0).is_running);
            EXPECT_TRUE(backend.apps().at(0).is_detached);
            backend.create_sandbox(app.run.app_id, {.base = ModalImageFromId{"im-1"}, .layers = {}}, {});
            EXPECT_EQ(app.output_buffer->value(), "Building image im-1\n");
            return app.run.app_id;
        });
    EXPECT_FALSE(backend.apps().at(0).is_running);
    EXPECT_THAT(capture.messages(), Contains(fmt::format("View app at https://modal.test/apps/{}", app_id)));
    const auto records = modal_records(capture);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].field_text("app_id"), app_id);
    EXPECT_EQ(records[0].message, "Building image im-1");
}

TEST(UseModalAppTest, StopsTheAppWhenTheBodyFails) {
    test::FakeModalBackend backend;
    EXPECT_THROW(use_modal_app(backend, "x", {}, [](ModalAppWithOutputBuffer&) { throw ValueError("body"); }),
                 ValueError);
    EXPECT_FALSE(backend.apps().at(0).is_running);
}

TEST(UseModalAppTest, TheUnbuiltBackendRefusesClearly) {
    UnbuiltModalBackend backend;
    try {
        use_modal_app(backend, "x", {}, [](ModalAppWithOutputBuffer&) {});
        ADD_FAILURE() << "ran";
    } catch (const ProviderError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Modal client not built"));
    }
}

}  // namespace
}  // namespace drovanel
