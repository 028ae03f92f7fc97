// What the server reads from outside without a schema: `docker stats --format json` output, summed
// for the product's containers, and a task's log line as the chat's log shows it. Neither may
// throw, and the log line keeps its time and level.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log/log.hpp"
#include "web/routes/project_routes.hpp"
#include "web/stream/chat_conversion.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace drovanel;
    static const bool is_quiet = [] {
        log::remove_sink(log::kDefaultConsoleSinkId);
        return true;
    }();
    (void)is_quiet;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto [total, limit] = web::sum_container_ram_used(input, "drv-");
    if (total < 0) __builtin_trap();
    (void)limit;
    const std::string line = reformat_log_line(input);
    const auto second = input.find('|', input.find('|') + 1);
    if (second != std::string_view::npos && input.find("- ", second) != std::string_view::npos &&
        !line.starts_with(input.substr(0, second + 1))) {
        __builtin_trap();
    }
    return 0;
}
