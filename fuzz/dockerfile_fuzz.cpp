// Dockerfile text from any input: reading either gives instructions or refuses with the line where
// the bad instruction starts; writing the instructions back out one per line reads back the same;
// building an image definition from it refuses only with an image configuration error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "providers/modal/dockerfile.hpp"
#include "providers/modal/modal_images.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t line_count = 1;
    for (const char c : text) line_count += c == '\n' ? 1 : 0;

    drovanel::ParsedDockerfile parsed;
    try {
        parsed = drovanel::parse_dockerfile(text);
    } catch (const drovanel::DockerfileParseError& e) {
        if (e.line() < 1 || static_cast<std::size_t>(e.line()) > line_count) std::abort();
        return 0;
    }
    try {
        drovanel::build_image_from_dockerfile_contents(text);
    } catch (const drovanel::ImageConfigError&) {
    }
    // An instruction ending the text may end with the escape character, which written out would
    // continue onto the next line: such texts are not written back.
    bool is_rewritable = true;
    int previous_line = 0;
    std::string written = parsed.escape == '`' ? "# escape=`\n" : "";
    for (const auto& instruction : parsed.instructions) {
        if (instruction.line <= previous_line || static_cast<std::size_t>(instruction.line) > line_count)
            std::abort();
        previous_line = instruction.line;
        written += instruction.text() + "\n";
        if (instruction.arguments.ends_with(parsed.escape)) is_rewritable = false;
    }
    if (!is_rewritable) return 0;
    const auto again = drovanel::parse_dockerfile(written);
    if (again.instructions.size() != parsed.instructions.size()) std::abort();
    for (std::size_t i = 0; i < again.instructions.size(); ++i) {
        const auto& a = again.instructions[i];
        const auto& b = parsed.instructions[i];
        if (a.keyword != b.keyword || a.flags != b.flags || a.arguments != b.arguments ||
            a.json_arguments != b.json_arguments) {
            std::abort();
        }
    }
    return 0;
}
