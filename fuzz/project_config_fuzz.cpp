// The project configuration file, the gateway's token reply and a stored token expiry, each from any
// text. Reading gives entries or a ValueError, nothing else; what was read is written and read back
// unchanged; any expiry text gives an answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "services/project/project_configurations.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace drovanel;
    static const bool is_quiet = log::remove_sink(log::kDefaultConsoleSinkId);
    (void)is_quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    try {
        const StoredProjectConfigurations read = parse_project_configurations(text);
        if (parse_project_configurations(dump_project_configurations(read)) != read) std::abort();
    } catch (const ValueError&) {
    }
    try {
        (void)parse_gateway_token_reply(text);
    } catch (const ValueError&) {
    }
    const LocalTimestamp now{std::chrono::sys_days(std::chrono::year{2026} / 1 / 12)};
    const bool is_due = is_token_due_for_renewal(std::string(text), now);
    // A time written by the service reads back as the same time.
    const LocalTimestamp later = now + std::chrono::microseconds(static_cast<std::int64_t>(size) * 7919);
    if (is_token_due_for_renewal(format_local_iso(later + std::chrono::days(2)), now)) std::abort();
    (void)is_due;
    return 0;
}
