#include "core/log/rotating_file.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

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
        log::RotatingFile file(live, log::RotationOptions{.max_bytes = 1000, .retention = 100});
        for (int i = 0; i < 40; ++i) {
            // Every tenth line alone exceeds the limit: it is still written whole, never split.
            const auto line = helpers::numbered_line(i, i % 10 == 5 ? 2500 : 150 + i * 3);
            file.write(line);
            written += line;
        }
    }  // waits for the compressions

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
        log::RotatingFile file(live, log::RotationOptions{.max_bytes = 1000, .retention = 2});
        for (int i = 0; i < 30; ++i) {
            const auto line = helpers::numbered_line(i, 400);
            file.write(line);
            written += line;
        }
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

}  // namespace drovanel
