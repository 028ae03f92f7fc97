#include "cli/maint/release/project_version.hpp"

#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/version.hpp"
#include "core/processes/local_command.hpp"
#include "core/utils/files.hpp"
#include "core/utils/text.hpp"

namespace drovanel::maint {
namespace {

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ProjectManifestError(fmt::format("Cannot read {}", path.string()));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::filesystem::path find_project_manifest(const std::filesystem::path& start) {
    const std::filesystem::path absolute = std::filesystem::absolute(start);
    for (std::filesystem::path folder = absolute;; folder = folder.parent_path()) {
        if (std::filesystem::is_regular_file(folder / kProjectManifestName))
            return folder / kProjectManifestName;
        if (folder == folder.parent_path()) break;
    }
    throw ProjectManifestError(
        fmt::format("No {} in {} or a folder above it", kProjectManifestName, absolute.string()));
}

std::string read_project_version(const std::filesystem::path& manifest) {
    return project_version_of(read_whole(manifest), manifest.string());
}

std::string project_version_of(std::string_view text, const std::string& source) {
    toml::table table;
    try {
        table = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        throw ProjectManifestError(fmt::format("{} is not valid TOML: {}", source, e.description()));
    }
    const std::optional<std::string> version = table["project"]["version"].value<std::string>();
    if (!version) throw ProjectManifestError(fmt::format("{} has no [project] version", source));
    return *version;
}

namespace {

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

// The line with its `version = "..."` value replaced, or none when it is no such line.
std::optional<std::string> with_version_value(std::string_view line, std::string_view version) {
    std::string_view rest = skip_blanks(line);
    if (!rest.starts_with("version")) return std::nullopt;
    rest = skip_blanks(rest.substr(7));
    if (!rest.starts_with('=')) return std::nullopt;
    rest = skip_blanks(rest.substr(1));
    if (!rest.starts_with('"')) return std::nullopt;
    const size_t value_start = line.size() - rest.size() + 1;
    const size_t value_end = line.find_first_of("\"\\", value_start);
    if (value_end == std::string_view::npos || line[value_end] != '"') return std::nullopt;
    return fmt::format("{}{}{}", line.substr(0, value_start), version, line.substr(value_end));
}

}  // namespace

std::string with_project_version(std::string_view manifest_text, std::string_view version) {
    std::string out;
    std::string_view section;
    bool is_replaced = false;
    std::string_view rest = manifest_text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const std::string_view ending = end == std::string_view::npos ? "" : "\n";
        const std::string_view trimmed = skip_blanks(line);
        if (trimmed.starts_with('[')) {
            const size_t close = trimmed.find(']');
            section = close == std::string_view::npos ? trimmed : trimmed.substr(1, close - 1);
        } else if (section == "project" && !is_replaced) {
            if (auto replaced = with_version_value(line, version)) {
                out += *replaced;
                out += ending;
                is_replaced = true;
                continue;
            }
        }
        out += line;
        out += ending;
    }
    // A layout the line rewrite misreads (a multi-line string, a look-alike line) is never written.
    std::optional<std::string> written;
    if (is_replaced) {
        try {
            written = toml::parse(out)["project"]["version"].value<std::string>();
        } catch (const toml::parse_error&) {  // NOLINT(bugprone-empty-catch): refused below
        }
    }
    if (written != version)
        throw ProjectManifestError(
            "The manifest has no [project] line `version = \"...\"` the release program can rewrite: edit it "
            "by "
            "hand");
    return out;
}

void write_project_version(const std::filesystem::path& manifest, std::string_view version) {
    const std::string text = with_project_version(read_whole(manifest), version);
    atomic_writer_to(manifest,
                     [&](const std::filesystem::path& temporary) {
                         std::ofstream out(temporary, std::ios::binary);
                         out << text;
                         out.close();
                         if (!out)
                             throw ProjectManifestError(fmt::format("Cannot write {}", manifest.string()));
                     },
                     {.replace_if_exists = true});
}

std::string dev_semver(const std::filesystem::path& manifest) {
    return pep_440_to_semver(read_project_version(manifest));
}

std::string dev_git_sha(const std::filesystem::path& repo, bool is_short) {
    std::vector<std::string> command{"git", "rev-parse"};
    if (is_short) command.emplace_back("--short");
    command.emplace_back("HEAD");
    return strip_whitespace(run_local_command_modern_version(command, {.cwd = repo}).stdout);
}

std::string version_file_text(std::string_view version, std::string_view git_sha) {
    return fmt::format(
        "# Drovanel v{} version file, autogenerated by the build process.\n# Do not edit.\nversion = "
        "\"{}\"\ngit_sha = \"{}\"\n",
        version, version, git_sha);
}

}  // namespace drovanel::maint
