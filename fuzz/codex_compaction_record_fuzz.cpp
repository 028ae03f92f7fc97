// Lines of Codex's session file as a misbehaving program (or the agent itself) could write them,
// read as a compaction waits for its record: a summary or CompactionFailure, never anything else.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/codex/codex_process_manager.hpp"
#include "agents/common/agent_wrapper_errors.hpp"
#include "core/log/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace drovanel;
    static const bool is_quiet = [] {
        log::remove_sink(log::kDefaultConsoleSinkId);
        return true;
    }();
    (void)is_quiet;
    OutputQueue queue;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        queue.put(OutputLine{.line = std::string(input.substr(start, end - start))});
        start = end + 1;
    }
    try {
        (void)acquire_final_compaction_message(queue, Seconds(0));
    } catch (const CompactionFailure&) {
    }
    return 0;
}
