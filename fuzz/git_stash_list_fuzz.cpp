// `git stash list` output and a stash message as any bytes (message, NUL, list): a found reference is
// the text before the first ":" of one line, and that line ends with ": " and the whole message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/git_repo/git_repo_writes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view message = input.substr(0, split);
    const std::string_view list =
        split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

    const auto reference = drovanel::find_stash_with_message(list, message);
    if (!reference) return 0;
    if (reference->find(':') != std::string::npos || reference->find('\n') != std::string::npos) std::abort();
    const std::string line_start = "\n" + *reference + ":";
    const std::size_t at = ("\n" + std::string(list)).find(line_start);
    if (at == std::string::npos) std::abort();
    const std::string whole = "\n" + std::string(list) + "\n";
    const std::string ending = ": " + std::string(message) + "\n";
    if (whole.find(ending, at) == std::string::npos) std::abort();
    return 0;
}
