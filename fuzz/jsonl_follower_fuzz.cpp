// The JSON-lines follower's line splitting on any bytes, arriving in three pieces: complete lines
// are delivered as JSON objects in order (or skipped), an incomplete last line waits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/log/jsonl_follower.hpp"

namespace {

std::filesystem::path scratch_folder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "follower_fuzz_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose where the text is cut into pieces.
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::size_t first_cut = data[0] % (text.size() + 1);
    std::size_t second_cut = first_cut + data[1] % (text.size() - first_cut + 1);

    const auto path = scratch_folder() / "log.jsonl";
    std::filesystem::remove(path);
    drovanel::log::JsonlFileFollower follower(path);
    std::size_t records = 0;
    const auto on_record = [&](drovanel::json::Json record) {
        if (!record.is_object()) std::abort();
        ++records;
    };
    std::ofstream out(path, std::ios::binary);
    std::size_t done = 0;
    for (const std::size_t cut : {first_cut, second_cut, text.size()}) {
        out.write(text.data() + done, static_cast<std::streamsize>(cut - done));
        out.flush();
        done = cut;
        follower.poll(on_record);
    }
    std::size_t complete_lines = 0;
    for (const char c : text) complete_lines += c == '\n' ? 1 : 0;
    if (records > complete_lines) std::abort();
    return 0;
}
