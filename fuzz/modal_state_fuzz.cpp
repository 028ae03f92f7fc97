// What the Modal provider reads from outside: its snapshot record file and, from a sandbox, pidof's
// output, /proc/<pid>/stat lines and environments. Reading never fails but by refusing a record; a
// record read back from its own text is the same; an item put into an environment is found in it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/errors/errors.hpp"
#include "providers/modal/modal_process.hpp"
#include "providers/modal/modal_provider.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    try {
        const auto record = drovanel::parse_modal_snapshots(input);
        if (drovanel::parse_modal_snapshots(drovanel::serialize_modal_snapshots(record)) != record)
            std::abort();
    } catch (const drovanel::ValueError&) {
    }

    using namespace drovanel::modal_process_detail;
    for (const int pid : parse_pid_list(input)) {
        if (pid < 0) std::abort();
    }
    if (const auto parent = parent_pid_from_stat(input); parent && *parent < 0) std::abort();

    // "<environment>\1<item>": the item appended as a whole entry is always found.
    const auto split = input.find('\1');
    const std::string_view environ = input.substr(0, split);
    const std::string_view item =
        split == std::string_view::npos ? "DROVANEL_PROCESS_TAG=t" : input.substr(split + 1);
    has_environment_item(environ, item);
    if (!item.empty() && item.find('\0') == std::string_view::npos) {
        std::string with_item(environ);
        with_item += '\0';
        with_item += item;
        with_item += '\0';
        if (!has_environment_item(with_item, item)) std::abort();
    }
    return 0;
}
