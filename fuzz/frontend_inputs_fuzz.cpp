// The frontend tools' inputs from any bytes: the package.json a command table is read from (read or
// refused as JSON, never anything else; install and uninstall always last), the command line of
// drovanel_npm_run (refused only as a tool error; no word lost), and the generated types file,
// whose every line survives the fix-up in its order (a file without "Output" unchanged).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/maint/frontend/api_types.hpp"
#include "cli/maint/frontend/frontend_folder.hpp"
#include "cli/maint/frontend/npm_run.hpp"

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

void check_package_json(const std::string& text) {
    try {
        const auto commands = drovanel::maint::npm_commands_of(text);
        if (commands.size() < 2 || commands[commands.size() - 2].first != "install" ||
            commands.back().first != "uninstall") {
            std::abort();
        }
        for (std::size_t index = 0; index + 2 < commands.size(); ++index) {
            const auto& [name, npm] = commands[index];
            if (npm != std::vector<std::string>{"npm", "run", name}) std::abort();
        }
    } catch (const nlohmann::json::exception&) {
    }
}

void check_command_line(const std::vector<std::string>& words) {
    try {
        const auto parsed = drovanel::maint::parse_npm_run_arguments(words);
        if (parsed.arguments.size() > words.size()) std::abort();
    } catch (const drovanel::maint::FrontendToolError&) {
    }
}

void check_types_file(const std::string& text) {
    const std::string fixed = drovanel::maint::add_output_type_aliases(text);
    if (text.find("Output") == std::string::npos && fixed != text) std::abort();
    const auto before = split(text, '\n');
    const auto after = split(fixed, '\n');
    std::size_t next = 0;
    for (const auto& line : after) {
        if (next < before.size() && line == before[next]) ++next;
    }
    if (next != before.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_package_json(std::string(input));
    check_command_line(split(input, '\0'));
    check_types_file(std::string(input));
    return 0;
}
