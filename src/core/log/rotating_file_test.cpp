#include "core/log/rotating_file.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/utils/unique_fd.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace rotating_file_test_helpers {

struct Folder {
    std::vector<std::filesystem::path> compressed;  // sorted by name
    std::vector<std::string> others;                // every other file name but the live one
};

Folder list_folder(const std::filesystem::path& live) {
    Folder folder;
    for (const auto& entry : std::filesystem::directory_iterator(live.parent_path())) {
        const auto name = entry.path().filename().string();
        if (entry.path() == live) continue;
        if (name.ends_with(".jsonl.gz")) {
            folder.compressed.push_back(entry.path());
        } else {
            folder.others.push_back(name);
        }
    }
    std::sort(folder.compressed.begin(), folder.compressed.end());
    return folder;
}

std::string numbered_line(int number, std::size_t size) {
    auto line = fmt::format("{{\"n\":{},\"pad\":\"", number);
    line += std::string(size - line.size() - 3, 'x');
    return line + "\"}\n";
}

// Holds jobs until told to run them.
struct HeldJobs : log::BackgroundJobs {
    void post(std::function<void()> job) override { jobs.push_back(std::move(job)); }
    void run_all() {
        for (auto& job : jobs) job();
        jobs.clear();
    }
    std::vector<std::function<void()>> jobs;
};

}  // namespace rotating_file_test_helpers

TEST(RotatingFile, RotatedFilesAreCompressedAndTogetherHoldEveryLineInOrder) {
    namespace helpers = rotating_file_test_helpers;
    test::TempDir dir;
    const auto live = dir.path() / "server" / "logs.jsonl";
    std::string written;
    {
        auto jobs = std::make_unique<log::OwnThreadJobs>();
        auto* running = jobs.get();
        log::RotatingFile file(live, log::RotationOptions{.max_bytes = 1000, .retention = 100},
                               std::move(jobs));
        for (int i = 0; i < 40; ++i) {
            // Every tenth line alone exceeds the limit: it is still written whole, never split.
            const auto line = helpers::numbered_line(i, i % 10 == 5 ? 2500 : 150 + i * 3);
            file.write(line);
            written += line;
        }
        running->wait_idle();
    }

    const auto folder = helpers::list_folder(live);
    EXPECT_TRUE(folder.others.empty()) << folder.others.front();
    ASSERT_GE(folder.compressed.size(), 5u);
    const std::regex name_pattern(R"(logs\.\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_\d{6}\.jsonl\.gz)");
    std::string joined;
    for (const auto& path : folder.compressed) {
        SCOPED_TRACE(path.filename().string());
        EXPECT_TRUE(std::regex_match(path.filename().string(), name_pattern));
        const auto content = test::read_gzip(path);
        ASSERT_FALSE(content.empty());
        const bool is_single_line = content.find('\n') == content.size() - 1;
        EXPECT_TRUE(content.size() <= 1000 || is_single_line) << content.size();
        joined += content;
    }
    joined += test::read_file(live);
    EXPECT_EQ(joined, written);
}

TEST(RotatingFile, KeepsOnlyTheNewestCompressedFiles) {
    namespace helpers = rotating_file_test_helpers;
    test::TempDir dir;
    const auto live = dir.path() / "logs.jsonl";
    std::string written;
    {
        auto jobs = std::make_unique<log::OwnThreadJobs>();
        auto* running = jobs.get();
        log::RotatingFile file(live, log::RotationOptions{.max_bytes = 1000, .retention = 2},
                               std::move(jobs));
        for (int i = 0; i < 30; ++i) {
            const auto line = helpers::numbered_line(i, 400);
            file.write(line);
            written += line;
        }
        running->wait_idle();
    }
    const auto folder = helpers::list_folder(live);
    EXPECT_TRUE(folder.others.empty());
    ASSERT_EQ(folder.compressed.size(), 2u);
    const auto kept =
        test::read_gzip(folder.compressed[0]) + test::read_gzip(folder.compressed[1]) + test::read_file(live);
    // The newest lines survive, the oldest rotated files are gone.
    EXPECT_TRUE(written.ends_with(kept));
    EXPECT_EQ(kept.size(), 2 * 2 * 400 + 2 * 400);
}

TEST(RotatingFile, RetentionKeepsTheNewestFilesAcrossAClockChange) {
    test::TempDir dir;
    const auto live = dir.path() / "logs.jsonl";
    // Local-time names: when the clocks go back an hour, the newer file has the earlier name.
    const auto before_change = dir.path() / "logs.2024-10-27_02-50-00_000000.jsonl.gz";
    const auto after_change = dir.path() / "logs.2024-10-27_02-10-00_000000.jsonl.gz";
    const auto oldest = dir.path() / "logs.2024-10-26_23-00-00_000000.jsonl.gz";
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& [path, age] : {std::pair{oldest, 3}, {before_change, 2}, {after_change, 1}}) {
        std::ofstream(path) << "x";
        std::filesystem::last_write_time(path, now - std::chrono::hours(age));
    }
    log::apply_retention(live, 2);
    EXPECT_FALSE(std::filesystem::exists(oldest));
    EXPECT_TRUE(std::filesystem::exists(before_change));
    EXPECT_TRUE(std::filesystem::exists(after_change));
    log::apply_retention(live, 1);
    EXPECT_FALSE(std::filesystem::exists(before_change));
    EXPECT_TRUE(std::filesystem::exists(after_change));
}

TEST(RotatingFile, WritingGoesOnWhileCompressionIsPending) {
    namespace helpers = rotating_file_test_helpers;
    test::TempDir dir;
    const auto live = dir.path() / "logs.jsonl";
    auto jobs = std::make_unique<helpers::HeldJobs>();
    auto* held = jobs.get();
    log::RotatingFile file(live, log::RotationOptions{.max_bytes = 1000, .retention = 10}, std::move(jobs));
    for (int i = 0; i < 8; ++i) file.write(helpers::numbered_line(i, 400));

    ASSERT_EQ(held->jobs.size(), 3u);
    auto folder = helpers::list_folder(live);
    EXPECT_TRUE(folder.compressed.empty());
    EXPECT_EQ(folder.others.size(), 3u);  // moved aside, not yet compressed

    held->run_all();
    folder = helpers::list_folder(live);
    EXPECT_EQ(folder.compressed.size(), 3u);
    EXPECT_TRUE(folder.others.empty());
    EXPECT_EQ(test::read_file(live), helpers::numbered_line(6, 400) + helpers::numbered_line(7, 400));
}

TEST(RotatingFile, CompressesBelowEveryOtherThread) {
    log::OwnThreadJobs jobs;
    int nice_value = 0;
    jobs.post([&] { nice_value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
    jobs.wait_idle();
    EXPECT_EQ(nice_value, 19);
}

TEST(RotatingFile, ClosingGivesUpPendingCompressionsAndLeavesEveryLine) {
    namespace helpers = rotating_file_test_helpers;
    test::TempDir dir;
    const auto live = dir.path() / "logs.jsonl";
    std::string written;
    helpers::HeldJobs held;
    {
        auto jobs = std::make_unique<helpers::HeldJobs>();
        auto* posted = jobs.get();
        log::RotatingFile file(live, log::RotationOptions{.max_bytes = 1000, .retention = 10},
                               std::move(jobs));
        for (int i = 0; i < 8; ++i) {
            const auto line = helpers::numbered_line(i, 400);
            file.write(line);
            written += line;
        }
        held.jobs = std::move(posted->jobs);
    }
    held.run_all();  // too late: the file is closed
    auto folder = helpers::list_folder(live);
    EXPECT_TRUE(folder.compressed.empty());
    ASSERT_EQ(folder.others.size(), 3u) << "only the plain rotated files";
    std::sort(folder.others.begin(), folder.others.end());
    std::string kept;
    for (const auto& name : folder.others) kept += test::read_file(dir.path() / name);
    EXPECT_EQ(kept + test::read_file(live), written);

    // The next writer compresses what was left.
    auto jobs = std::make_unique<log::OwnThreadJobs>();
    auto* running = jobs.get();
    log::RotatingFile reopened(live, log::RotationOptions{.max_bytes = 1000, .retention = 10},
                               std::move(jobs));
    running->wait_idle();
    folder = helpers::list_folder(live);
    EXPECT_TRUE(folder.others.empty());
    kept.clear();
    for (const auto& path : folder.compressed) kept += test::read_gzip(path);
    EXPECT_EQ(kept + test::read_file(live), written);
}

TEST(RotatingFile, ACompressionStoppedMidwayLeavesThePlainFileOrTheWholeGzip) {
    test::TempDir dir;
    const auto source = dir.path() / "logs.2024-05-01_12-00-01_250000.jsonl";
    std::string content;
    for (int i = 0; content.size() < 4'000'000; ++i)
        content += fmt::format("{{\"n\":{},\"h\":{}}}\n", i, i * 2654435761u);
    struct Row {
        const char* name;
        std::chrono::microseconds stop_after;  // negative: never
    };
    const std::vector<Row> rows = {{"stopped before it starts", std::chrono::microseconds(0)},
                                   {"stopped while it runs", std::chrono::microseconds(2000)},
                                   {"left to finish", std::chrono::microseconds(-1)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(source, std::ios::binary | std::ios::trunc) << content;
        std::atomic<bool> is_cancelled{row.stop_after.count() == 0};
        std::thread stopper([&] {
            if (row.stop_after.count() <= 0) return;
            std::this_thread::sleep_for(row.stop_after);
            is_cancelled = true;
        });
        const bool is_done = log::compress_rotated_file(source, &is_cancelled);
        stopper.join();

        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        ASSERT_EQ(names.size(), 1u) << names.back();
        if (is_done) {
            EXPECT_EQ(names[0], source.filename().string() + ".gz");
            EXPECT_EQ(test::read_gzip(dir.path() / names[0]), content);
            std::filesystem::remove(dir.path() / names[0]);
        } else {
            EXPECT_NE(row.stop_after.count(), -1);
            EXPECT_EQ(names[0], source.filename().string());
            EXPECT_EQ(test::read_file(source), content);
        }
        if (row.stop_after.count() < 0) EXPECT_TRUE(is_done);
        if (row.stop_after.count() == 0) EXPECT_FALSE(is_done);
    }
}

TEST(RotatingFile, OpeningFinishesTheRotationsAnEarlierWriterLeft) {
    namespace helpers = rotating_file_test_helpers;
    test::TempDir dir;
    const auto live = dir.path() / "logs.jsonl";
    const auto at = [&](std::string_view name) { return dir.path() / name; };
    const auto write = [](const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    };
    write(live, "live\n");
    // Stopped before its compression.
    write(at("logs.2024-05-01_12-00-01_000000.jsonl"), "first\n");
    // Killed between taking the .gz name and deleting the plain file.
    write(at("logs.2024-05-01_12-00-02_000000.jsonl"), "second\n");
    ASSERT_TRUE(log::compress_rotated_file(at("logs.2024-05-01_12-00-02_000000.jsonl")));
    write(at("logs.2024-05-01_12-00-02_000000.jsonl"), "second\n");
    // Killed while compressing: a partial file nobody holds, beside its plain file.
    write(at("logs.2024-05-01_12-00-03_000000.jsonl"), "third\n");
    write(at("logs.2024-05-01_12-00-03_000000.jsonl.gz.tmp-Ab12Cd"), "\x1f\x8b half");
    write(at("logs.2024-05-01_12-00-03_000000.jsonl.gz.tmp"), "\x1f\x8b older half");
    // Still being compressed by another process, which holds its lock.
    write(at("logs.2024-05-01_12-00-04_000000.jsonl.gz.tmp-Ef34Gh"), "\x1f\x8b busy");
    const UniqueFd busy(::open(at("logs.2024-05-01_12-00-04_000000.jsonl.gz.tmp-Ef34Gh").c_str(), O_RDONLY));
    ASSERT_EQ(::flock(busy.get(), LOCK_EX), 0);
    // Not made by a rotation of this file.
    write(at("logs.old.jsonl"), "other\n");
    write(at("server.2024-05-01_12-00-05_000000.jsonl"), "other\n");

    auto jobs = std::make_unique<helpers::HeldJobs>();
    auto* held = jobs.get();
    log::RotatingFile file(live, log::RotationOptions{.max_bytes = 1000, .retention = 10}, std::move(jobs));
    ASSERT_EQ(held->jobs.size(), 1u);
    held->run_all();

    struct Row {
        const char* name;
        const char* content;  // nullptr: gone
        bool is_gzip;
    };
    const std::vector<Row> rows = {
        {"logs.jsonl", "live\n", false},
        {"logs.2024-05-01_12-00-01_000000.jsonl", nullptr, false},
        {"logs.2024-05-01_12-00-01_000000.jsonl.gz", "first\n", true},
        {"logs.2024-05-01_12-00-02_000000.jsonl", nullptr, false},
        {"logs.2024-05-01_12-00-02_000000.jsonl.gz", "second\n", true},
        {"logs.2024-05-01_12-00-03_000000.jsonl", nullptr, false},
        {"logs.2024-05-01_12-00-03_000000.jsonl.gz", "third\n", true},
        {"logs.2024-05-01_12-00-03_000000.jsonl.gz.tmp-Ab12Cd", nullptr, false},
        {"logs.2024-05-01_12-00-03_000000.jsonl.gz.tmp", nullptr, false},
        {"logs.2024-05-01_12-00-04_000000.jsonl.gz.tmp-Ef34Gh", "\x1f\x8b busy", false},
        {"logs.old.jsonl", "other\n", false},
        {"server.2024-05-01_12-00-05_000000.jsonl", "other\n", false},
    };
    std::size_t present = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = at(row.name);
        ASSERT_EQ(std::filesystem::exists(path), row.content != nullptr);
        if (row.content == nullptr) continue;
        ++present;
        EXPECT_EQ(row.is_gzip ? test::read_gzip(path) : test::read_file(path), row.content);
    }
    EXPECT_EQ(static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()),
                                                     std::filesystem::directory_iterator())),
              present);
}

}  // namespace drovanel
