// What the start-up code reads from outside: a process's /proc command line matched against the
// container-runtime patterns, and the e-mail address and API key a user typed. None may fail or
// take more than linear time, whatever the bytes; the first input byte picks the reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "startup/machine_facts.hpp"
#include "startup/startup_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            std::vector<std::string> arguments = drovanel::split_proc_cmdline(text);
            const std::string name = arguments.empty() ? std::string() : arguments.front();
            drovanel::detect_container_runtime({{name, std::move(arguments)}});
            break;
        }
        case 1:
            drovanel::is_valid_email_address(text);
            break;
        default:
            drovanel::is_valid_anthropic_api_key(std::string(text));
            break;
    }
    return 0;
}
