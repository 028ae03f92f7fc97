#include "cli/maint/changelog/changelog_git.hpp"

#include <regex>
#include <sstream>

#include "core/log/log.hpp"
#include "core/utils/text.hpp"

namespace drovanel::maint {

namespace {

constexpr std::string_view kBumpGrep = "--grep=automated/bump";
constexpr std::size_t kShownVersions = 5;
constexpr std::size_t kCommitHashLength = 11;

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::string without_trailing_blanks(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::optional<std::string> first_group(const std::string& text, const std::regex& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) return std::nullopt;
    return match[1].str();
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (auto end = text.find(separator); end != std::string::npos; end = text.find(separator, start)) {
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

}  // namespace

std::vector<std::string> get_versions(const ComputingEnvironment& repo) {
    try {
        repo.run_git({"fetch", "origin", "automated/bump*:refs/remotes/origin/automated/bump*"},
                     {.is_error_logged = false});
    } catch (const std::exception& e) {
        log::warning("Failed to fetch automated bump branches from origin: {}", e.what());
    }
    const std::string output =
        repo.run_git({"log", "--all", "--merges", "--oneline", std::string(kBumpGrep)});
    if (output.empty()) {
        log::error("Could not find any automated bump commits");
        return {};
    }
    std::vector<std::string> versions;
    for (const std::string& line : lines_of(output)) {
        const auto version = bump_version_of(line);
        if (version && std::find(versions.begin(), versions.end(), *version) == versions.end())
            versions.push_back(*version);
    }
    if (versions.empty()) {
        log::error("Could not extract any versions from bump commits");
        return {};
    }
    std::string shown;
    for (std::size_t i = 0; i < versions.size() && i < kShownVersions; ++i)
        shown += (i > 0 ? ", " : "") + versions[i];
    if (versions.size() > kShownVersions) shown += ", ...";
    log::info("Found {} versions: {}", versions.size(), shown);
    return versions;
}

std::optional<std::string> find_bump_commit(const ComputingEnvironment& repo, std::string_view version) {
    if (version == kHeadVersion) return std::string(kHeadVersion);
    // git's own pattern would match dots as any character and "1.2.1" inside "1.2.10": the version is
    // compared whole against the bump pattern's group instead.
    for (const std::string& line :
         lines_of(repo.run_git({"log", "--merges", "--oneline", std::string(kBumpGrep)}))) {
        if (bump_version_of(line) == version) return line.substr(0, line.find(' '));
    }
    log::error("Could not find automated bump commit for version {}", version);
    return std::nullopt;
}

std::optional<std::string> get_commit_timestamp(const ComputingEnvironment& repo, std::string_view version) {
    const auto commit = find_bump_commit(repo, version);
    if (!commit) return std::nullopt;
    return repo.run_git({"log", "-1", "--format=%cI", *commit});
}

std::vector<MergeCommit> get_merge_commits(const ComputingEnvironment& repo, std::string_view start_version,
                                           std::string_view end_version) {
    const auto first = find_bump_commit(repo, start_version);
    const auto second = find_bump_commit(repo, end_version);
    if (!first || !second) return {};
    static const std::regex kBranch(R"(Merge branch '([^']+)' into)");
    static const std::regex kMergeRequest(R"(!(\d+))");
    // One git run for every merge of the range: hash, subject, date and message, split by separators
    // that commit messages do not hold.
    const std::string output =
        repo.run_git({"log", "--merges", "--format=%H%x1f%s%x1f%ci%x1f%B%x1e", *first + ".." + *second},
                     {.is_stripped = false});
    std::vector<MergeCommit> commits;
    for (std::string record : split(output, '\x1e')) {
        if (record.starts_with('\n')) record.erase(0, 1);
        const std::vector<std::string> fields = split(record, '\x1f');
        if (fields.size() != 4) continue;
        const std::string& subject = fields[1];
        if (subject.find("into 'main'") == std::string::npos) continue;
        const std::string description = without_trailing_blanks(fields[3]);
        commits.push_back({.commit_hash = fields[0].substr(0, kCommitHashLength),
                           .commit_message = subject,
                           .commit_description = description,
                           .merged_date = fields[2],
                           .branch_name = first_group(subject, kBranch),
                           .mr_number = first_group(description, kMergeRequest)});
    }
    return commits;
}

}  // namespace drovanel::maint
