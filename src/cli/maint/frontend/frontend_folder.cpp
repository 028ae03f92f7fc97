#include "cli/maint/frontend/frontend_folder.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/utils/files.hpp"

namespace drovanel::maint {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string_view without_v(std::string_view version) {
    version = trimmed(version);
    if (version.starts_with('v')) version.remove_prefix(1);
    return version;
}

}  // namespace

std::filesystem::path repository_root(ConcurrencyGroup& group) {
    const FinishedProcess result =
        group.run_process_to_completion({"git", "rev-parse", "--show-toplevel"}, {.is_checked = false});
    if (result.returncode != 0) {
        throw FrontendToolError("Not inside a git repository: " + std::string(trimmed(result.stderr)));
    }
    return std::filesystem::path(std::string(trimmed(result.stdout)));
}

std::filesystem::path frontend_folder(const std::filesystem::path& repository_root) {
    return repository_root / kFrontendFolder;
}

std::optional<std::string> read_nvmrc(const std::filesystem::path& frontend) {
    std::ifstream in(frontend / ".nvmrc", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return std::string(trimmed(content.str()));
}

bool is_same_node_version(std::string_view expected, std::string_view actual) {
    return without_v(expected) == without_v(actual);
}

void check_node_version(ConcurrencyGroup& group, const std::filesystem::path& frontend) {
    const std::optional<std::string> expected = read_nvmrc(frontend);
    if (!expected) {
        std::fprintf(stderr, "Warning: no .nvmrc in %s; the Node version is not checked.\n",
                     frontend.string().c_str());
        return;
    }
    const FinishedProcess node =
        group.run_process_to_completion({"node", "--version"}, {.is_checked = false});
    const std::string actual(trimmed(node.stdout));
    if (node.returncode != 0 || !is_same_node_version(*expected, actual)) {
        throw FrontendToolError(
            fmt::format("Node version mismatch: expected {0} got {1}. Install the correct version with: nvm "
                        "install {0} && "
                        "nvm use {0}",
                        *expected, actual));
    }
}

void write_file_and_print_path(const std::filesystem::path& file, const std::string& text) {
    atomic_writer_to(file,
                     [&](const std::filesystem::path& temporary) {
                         std::ofstream out(temporary, std::ios::binary);
                         out << text;
                         if (!out.flush()) throw FrontendToolError("Cannot write " + file.string());
                     },
                     {.replace_if_exists = true});
    std::printf("%s\n", std::filesystem::canonical(file).string().c_str());
}

std::string rebase_path(const std::string& path, const std::filesystem::path& base) {
    const auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path));
    return resolved.lexically_relative(std::filesystem::weakly_canonical(base)).string();
}

}  // namespace drovanel::maint
