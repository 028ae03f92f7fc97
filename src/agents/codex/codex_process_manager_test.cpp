// Reading Codex's session file during a compaction: what counts as the compacted record, and the
// deadline that ends the wait also while the file stays silent.

#include "agents/codex/codex_process_manager.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/common/agent_wrapper_errors.hpp"

namespace drovanel {
namespace codex_process_manager_test_detail {

void put_all(OutputQueue& queue, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) queue.put(OutputLine{.line = line});
}

TEST(CodexCompactionRecord, FirstCompactedRecordGivesTheSummary) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::optional<std::string> summary;
    };
    const std::vector<Case> cases = {
        {"after lines that are not JSON or not compacted",
         {"{not json", "", R"({"type":"response_item","payload":{"message":"not this"}})",
          R"({"type":"compacted","payload":{"message":"The user said hi."}})",
          R"({"type":"compacted","payload":{"message":"not the second"}})"},
         "The user said hi."},
        {"without a message", {R"({"type":"compacted","payload":{}})"}, ""},
        {"with a payload of the wrong type", {R"({"type":"compacted","payload":"text"})"}, ""},
        {"a message of the wrong type", {R"({"type":"compacted","payload":{"message":7}})"}, ""},
        {"no record at all", {"[1,2]", R"("compacted")", R"({"type":"compacted_later"})"}, std::nullopt},
    };
    for (const Case& c : cases) {
        OutputQueue queue;
        put_all(queue, c.lines);
        if (c.summary) {
            EXPECT_EQ(acquire_final_compaction_message(queue, Seconds(1.0)).content, *c.summary) << c.name;
        } else {
            EXPECT_THROW(acquire_final_compaction_message(queue, Seconds(0.2)), CompactionFailure) << c.name;
        }
    }
}

TEST(CodexCompactionRecord, DeadlineEndsTheWaitWhileLinesKeepComing) {
    OutputQueue queue;
    std::atomic<bool> is_done{false};
    // A file that keeps growing with other records must not hold the wait past its deadline.
    std::thread writer([&] {
        while (!is_done.load()) {
            queue.put(OutputLine{.line = R"({"type":"event_msg"})"});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    try {
        acquire_final_compaction_message(queue, Seconds(0.5));
        ADD_FAILURE() << "a compaction without its record succeeded";
    } catch (const CompactionFailure& error) {
        EXPECT_STREQ(error.what(), "Failed to acquire final compaction message");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    is_done.store(true);
    writer.join();
}

TEST(CodexSessionFlush, DropsTheBacklogAndLeavesLaterLines) {
    OutputQueue queue;
    put_all(queue, {"old 1", "old 2", "old 3"});
    flush_session_file_queue(queue, Seconds(0.05));
    EXPECT_FALSE(queue.get(Seconds(0)).has_value());
    queue.put(OutputLine{.line = "new"});
    EXPECT_EQ(queue.get(Seconds(0))->line, "new");
}

}  // namespace codex_process_manager_test_detail
}  // namespace drovanel
