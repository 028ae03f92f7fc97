#include "cli/maint/frontend/api_types.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <vector>

#include "cli/maint/frontend/frontend_folder.hpp"
#include "core/errors/errors.hpp"

namespace drovanel::maint {

namespace {

std::string_view without_trailing_blanks(std::string_view line) {
    while (!line.empty() &&
           (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    return line;
}

}  // namespace

std::string add_output_type_aliases(const std::string& text) {
    static const std::regex kOutputType(R"(^export (type|interface) (\w+)Output = \{$)");
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        const auto next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, next - start));
        start = next;
    }
    std::string out;
    std::optional<std::string> pending_alias;
    for (const auto& line : lines) {
        out += line;
        const std::string bare(without_trailing_blanks(line));
        std::smatch match;
        if (std::regex_match(bare, match, kOutputType)) {
            pending_alias =
                "export " + match[1].str() + " " + match[2].str() + " = " + match[2].str() + "Output;";
        } else if (pending_alias && bare == "};") {
            if (!line.ends_with('\n')) out += '\n';
            out += "\n" + *pending_alias + "\n";
            pending_alias.reset();
        }
    }
    return out;
}

int run_fix_api_types(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "Usage: drovanel_fix_api_types [FILE=types.gen.ts]\n");
        return 2;
    }
    const std::filesystem::path file = argc == 2 ? argv[1] : "types.gen.ts";
    try {
        std::printf("Fixing Typescript types for Drovanel web API...\n");
        std::ifstream in(file, std::ios::binary);
        if (!in) throw ExpectedError("Cannot read " + file.string());
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::string fixed = add_output_type_aliases(text);
        if (fixed != text) {
            write_file_and_print_path(file, fixed);
        } else {
            std::printf("%s\n", std::filesystem::canonical(file).string().c_str());
        }
        return 0;
    } catch (const std::exception&) {
        std::fprintf(stderr, "%s\n", format_exception(std::current_exception()).c_str());
        return 1;
    }
}

}  // namespace drovanel::maint
