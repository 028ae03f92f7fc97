#include "providers/modal/dockerfile.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace drovanel {

namespace {

constexpr std::array<std::string_view, 18> kKeywords = {
    "ADD",   "ARG",        "CMD",     "COPY", "ENTRYPOINT", "ENV",        "EXPOSE", "FROM",   "HEALTHCHECK",
    "LABEL", "MAINTAINER", "ONBUILD", "RUN",  "SHELL",      "STOPSIGNAL", "USER",   "VOLUME", "WORKDIR"};

// Instructions whose leading "--name=value" words are flags.
constexpr std::array<std::string_view, 4> kFlagKeywords = {"ADD", "COPY", "FROM", "RUN"};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (is_blank(text.front()) || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

std::string to_upper(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

std::string to_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            if (start < text.size()) lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        const auto start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// A parser directive line ("# escape=`"): its lower-case name and value.
std::optional<std::pair<std::string, std::string>> directive_of(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() != '#') return std::nullopt;
    line.remove_prefix(1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const auto name = trim(line.substr(0, equals));
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '_' || c == '-';
        })) {
        return std::nullopt;
    }
    return std::pair{to_lower(name), std::string(trim(line.substr(equals + 1)))};
}

std::optional<std::vector<std::string>> json_form(std::string_view arguments) {
    if (arguments.empty() || arguments.front() != '[') return std::nullopt;
    const auto parsed = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return std::nullopt;
    std::vector<std::string> items;
    for (const auto& item : parsed) {
        if (!item.is_string()) return std::nullopt;
        items.push_back(item.get<std::string>());
    }
    return items;
}

DockerfileInstruction make_instruction(std::string_view logical, int line) {
    const auto text = trim(logical);
    std::size_t keyword_end = 0;
    while (keyword_end < text.size() && !is_blank(text[keyword_end])) ++keyword_end;
    DockerfileInstruction instruction;
    instruction.line = line;
    instruction.keyword = to_upper(text.substr(0, keyword_end));
    if (std::find(kKeywords.begin(), kKeywords.end(), instruction.keyword) == kKeywords.end()) {
        throw DockerfileParseError(line, fmt::format("unknown instruction: {}", text.substr(0, keyword_end)));
    }
    auto rest = trim(text.substr(keyword_end));
    if (std::find(kFlagKeywords.begin(), kFlagKeywords.end(), instruction.keyword) != kFlagKeywords.end()) {
        while (rest.starts_with("--")) {
            std::size_t flag_end = 0;
            while (flag_end < rest.size() && !is_blank(rest[flag_end])) ++flag_end;
            instruction.flags.emplace_back(rest.substr(0, flag_end));
            rest = trim(rest.substr(flag_end));
        }
    }
    if (rest.empty()) {
        throw DockerfileParseError(line,
                                   fmt::format("{} requires at least one argument", instruction.keyword));
    }
    instruction.arguments = std::string(rest);
    instruction.json_arguments = json_form(rest);
    if (instruction.keyword == "FROM") parse_from(instruction);
    return instruction;
}

}  // namespace

DockerfileParseError::DockerfileParseError(int line, const std::string& reason)
    : ImageConfigError(fmt::format("Dockerfile line {}: {}", line, reason)), line_(line) {}

std::string DockerfileInstruction::text() const {
    std::string result = keyword;
    for (const auto& flag : flags) result += " " + flag;
    result += " " + arguments;
    return result;
}

ParsedDockerfile parse_dockerfile(std::string_view text) {
    ParsedDockerfile parsed;
    const auto lines = split_lines(text);
    std::size_t index = 0;

    // Parser directives come first; the first line that is not one ends them.
    for (; index < lines.size(); ++index) {
        const auto directive = directive_of(lines[index]);
        if (!directive) break;
        if (directive->first == "escape") {
            if (directive->second != "\\" && directive->second != "`") {
                throw DockerfileParseError(static_cast<int>(index) + 1,
                                           fmt::format("invalid escape token '{}'", directive->second));
            }
            parsed.escape = directive->second.front();
        }
    }

    std::string logical;
    int start_line = 0;
    for (; index < lines.size(); ++index) {
        const int line_number = static_cast<int>(index) + 1;
        const auto line = lines[index];
        const auto trimmed = trim(line);
        // Comment lines and blank lines, also between the lines of a continued instruction.
        if (trimmed.empty() || trimmed.front() == '#') continue;
        if (logical.empty()) start_line = line_number;
        auto piece = line;
        while (!piece.empty() && (is_blank(piece.back()))) piece.remove_suffix(1);
        if (!piece.empty() && piece.back() == parsed.escape) {
            piece.remove_suffix(1);
            logical.append(piece);
            continue;
        }
        logical.append(piece);
        parsed.instructions.push_back(make_instruction(logical, start_line));
        logical.clear();
    }
    // A continuation on the last line ends the instruction.
    if (!trim(logical).empty()) parsed.instructions.push_back(make_instruction(logical, start_line));
    return parsed;
}

DockerfileFrom parse_from(const DockerfileInstruction& instruction) {
    const auto words = split_words(instruction.arguments);
    if (words.size() == 1) return {.image = std::string(words[0]), .stage_name = std::nullopt};
    if (words.size() == 3 && to_upper(words[1]) == "AS") {
        return {.image = std::string(words[0]), .stage_name = std::string(words[2])};
    }
    throw DockerfileParseError(instruction.line, "FROM takes an image and an optional \"AS name\"");
}

}  // namespace drovanel
