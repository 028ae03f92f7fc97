#include "cli/maint/release/release_commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <fnmatch.h>
#include <nlohmann/json.hpp>
#include <sys/utsname.h>
#include <unistd.h>

#include "cli/maint/release/autoupdate_manifest.hpp"
#include "cli/maint/release/project_version.hpp"
#include "cli/maint/release/release_channels.hpp"
#include "config/version.hpp"
#include "core/utils/files.hpp"
#include "core/utils/text.hpp"

namespace drovanel::maint {

std::filesystem::path ReleaseContext::working_directory() const {
    return cwd.empty() ? std::filesystem::current_path() : cwd;
}

namespace {

constexpr std::string_view kTagPrefix = "drovanel-v";
constexpr std::string_view kBumpBranchPrefix = "automated/bump-drovanel-v";
constexpr std::string_view kReleaseBranchPrefix = "release/drovanel-v";
constexpr std::string_view kPublishedArtifact = "Drovanel.dmg";

enum class Colour { NONE, RED, GREEN, YELLOW };

// Colours only on a terminal, so piped and tested output is the plain text.
void say(std::FILE* stream, std::string_view text, Colour colour = Colour::NONE) {
    const char* code = colour == Colour::RED ? "\x1b[31m" : colour == Colour::GREEN ? "\x1b[32m" : "\x1b[33m";
    const bool is_coloured = colour != Colour::NONE && ::isatty(::fileno(stream)) == 1;
    std::fputs(fmt::format("{}{}{}\n", is_coloured ? code : "", text, is_coloured ? "\x1b[0m" : "").c_str(),
               stream);
    std::fflush(stream);
}

int refuse(std::string_view text) {
    say(stderr, text, Colour::RED);
    return 1;
}

std::string tag_for(std::string_view version) {
    return fmt::format("{}{}", kTagPrefix, version);
}
std::string release_branch_for(std::string_view version) {
    return fmt::format("{}{}", kReleaseBranchPrefix, version);
}

class Repo {
  public:
    explicit Repo(const ReleaseContext& context)
        : context_(context), cwd_(context.working_directory()), manifest_(find_project_manifest(cwd_)) {}

    // Output passed through; ProcessError on failure.
    void run(std::vector<std::string> command) const {
        std::fflush(stdout);
        context_.group.run_process_to_completion(
            std::move(command), {.cwd = cwd_, .on_output = [](const std::string& line, bool is_stdout) {
                                     std::fputs(line.c_str(), is_stdout ? stdout : stderr);
                                 }});
    }
    std::string capture(std::vector<std::string> command) const {
        return context_.group.run_process_to_completion(std::move(command), {.cwd = cwd_}).stdout;
    }
    std::string git_sha() const { return dev_git_sha(cwd_); }
    std::string current_branch() const {
        return strip_whitespace(capture({"git", "rev-parse", "--abbrev-ref", "HEAD"}));
    }

    // Refusal text when the branch matches none of the patterns.
    std::optional<std::string> branch_refusal(const std::vector<std::string>& patterns) const {
        const std::string branch = current_branch();
        for (const std::string& pattern : patterns) {
            if (::fnmatch(pattern.c_str(), branch.c_str(), 0) == 0) return std::nullopt;
        }
        std::string expected;
        for (const std::string& pattern : patterns) expected += (expected.empty() ? "" : " or ") + pattern;
        return fmt::format("Your branch must match {} (current branch: {})", expected, branch);
    }
    std::optional<std::string> dirty_refusal() const {
        if (capture({"git", "status", "--porcelain"}).empty()) return std::nullopt;
        return "Working directory is dirty \u2013 commit or stash changes first.";
    }
    // Both guards; the refusal's status or none.
    std::optional<int> guard(const std::vector<std::string>& patterns) const {
        if (auto refusal = branch_refusal(patterns)) return refuse(*refusal);
        if (auto refusal = dirty_refusal()) return refuse(*refusal);
        return std::nullopt;
    }

    std::string version() const { return read_project_version(manifest_); }
    const std::filesystem::path& manifest() const { return manifest_; }
    const std::filesystem::path& cwd() const { return cwd_; }
    ConcurrencyGroup& group() const { return context_.group; }

    void fetch() const {
        run({"git", "fetch", "--tags"});
        run({"git", "fetch"});
    }
    bool has_tag(std::string_view tag) const {
        return !capture({"git", "tag", "--list", std::string(tag)}).empty();
    }
    bool has_branch(std::string_view branch) const {
        return !capture({"git", "branch", "--list", std::string(branch)}).empty();
    }

    // Commits the version on a new branch (when given) or the current one, then pushes it unless dry-run.
    void commit_version(std::string_view version, const std::optional<std::string>& new_branch,
                        bool is_dry_run) const {
        if (new_branch) run({"git", "checkout", "-b", *new_branch});
        write_project_version(manifest_, version);
        // The repository has no dependency lock file of its own to regenerate.
        run({"git", "add", manifest_.string()});
        run({"git", "commit", "-m", fmt::format("Bumping Drovanel Version to v{}", version)});
        const std::string branch = new_branch ? *new_branch : current_branch();
        if (is_dry_run) {
            say(stdout,
                fmt::format("Would have pushed branch {} to origin, but dry-run mode was enabled.", branch));
            say(stdout, "Please remember to delete this branch before trying to take another cut.");
            return;
        }
        std::vector<std::string> push{"git", "push", "--set-upstream", "origin"};
        if (new_branch) push.push_back(*new_branch);
        run(push);
    }
    void push_tag(std::string_view tag) const {
        run({"git", "tag", std::string(tag)});
        run({"git", "push", "origin", std::string(tag), "--no-verify"});
    }

  private:
    const ReleaseContext& context_;
    std::filesystem::path cwd_;
    std::filesystem::path manifest_;
};

// Runs the steps that make and publish a version commit; a failure names what is left behind to clean up
// (the local commit stays, as a partly done release must be looked at before it is retried).
template <class Steps>
void after_commit(std::string_view branch, std::string_view tag, Steps&& steps) {
    try {
        steps();
    } catch (...) {
        say(stderr,
            fmt::format(
                "The version commit may be left on the local branch {0}: delete the branch (or reset it to "
                "origin/{0}){1} before trying again.",
                branch,
                tag.empty() ? "" : fmt::format(", and the tag {} locally and on origin if it was made", tag)),
            Colour::RED);
        throw;
    }
}

// Tags and finishes a release candidate (cut-release and fixup-release).
int tag_release(const Repo& repo, std::string_view branch, std::string_view tag, bool is_dry_run) {
    if (is_dry_run) {
        say(stdout, "Would have released, but dry-run mode was enabled", Colour::YELLOW);
        return 0;
    }
    after_commit(branch, tag, [&] { repo.push_tag(tag); });
    say(stdout, "Release complete.", Colour::GREEN);
    return 0;
}

constexpr std::string_view kTagExists =
    "A release tag already exists for this version. Did you need to bump the version first?";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file_atomically(const std::filesystem::path& path, const std::string& text) {
    atomic_writer_to(path,
                     [&](const std::filesystem::path& temporary) {
                         std::ofstream out(temporary, std::ios::binary);
                         out << text;
                         out.close();
                         if (!out) throw ExpectedError(fmt::format("Cannot write {}", path.string()));
                     },
                     {.replace_if_exists = true});
}

int generate_autoupdate_manifest(const ReleaseContext& context, const AutoupdateManifestKind& kind) {
    const std::filesystem::path cwd = context.working_directory();
    const std::string semantic_version = dev_semver(find_project_manifest(cwd));
    const std::filesystem::path pkg_artifact_dir =
        std::filesystem::absolute(cwd).lexically_normal().parent_path().parent_path() / "dist";
    if (!std::filesystem::is_directory(pkg_artifact_dir))
        return refuse(fmt::format("Package artifact directory not found at {}. Please run just pkg",
                                  pkg_artifact_dir.string()));
    const std::string suffix = fmt::format(".{}", kind.package_extension);
    std::vector<std::filesystem::path> packages;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(pkg_artifact_dir)) {
        if (entry.is_regular_file() && entry.path().filename().string().ends_with(suffix))
            packages.push_back(entry.path());
    }
    if (packages.empty())
        return refuse(
            fmt::format("No .{} files found in {}", kind.package_extension, pkg_artifact_dir.string()));
    if (packages.size() > 1)
        return refuse(fmt::format("Cannot proceed with multiple .{} files in {}", kind.package_extension,
                                  pkg_artifact_dir.string()));
    const std::filesystem::path& package = packages.front();
    say(stdout, fmt::format("Generating {} for version {} from {}", kind.manifest_name, semantic_version,
                            package.filename().string()));
    const auto now =
        context.clock
            ? context.clock()
            : std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    const std::filesystem::path manifest = package.parent_path() / kind.manifest_name;
    write_file_atomically(manifest, autoupdate_manifest_text(semantic_version, package, now));
    say(stdout, manifest.string(), Colour::GREEN);
    return 0;
}

// For a shell's single quotes: a quote in the value ends the quoting, is escaped, and starts it again.
std::string single_quoted(std::string_view value) {
    std::string out = "'";
    for (const char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string operating_system_name() {
    struct utsname name {};
    return ::uname(&name) == 0 ? std::string(name.sysname) : std::string("unknown");
}

}  // namespace

int bump_version(const ReleaseContext& context, bool is_bypassing_checks) {
    const Repo repo(context);
    if (!is_bypassing_checks) {
        if (auto status = repo.guard({"main"})) return *status;
    }
    const std::string old_version = repo.version();
    say(stdout, fmt::format("Current Drovanel version is {}", old_version));
    std::fputs("Are you trying to bump a [M]ajor, [m]inor, or [p]atch version? (default: patch) [p]: ",
               stdout);
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        std::fputs("\n", stdout);
        return refuse("No answer given: the version stays as it is.");
    }
    if (answer.empty()) answer = "p";
    VersionComponent component{};
    if (answer == "M") {
        component = VersionComponent::MAJOR;
    } else if (answer == "m") {
        component = VersionComponent::MINOR;
    } else if (answer == "p") {
        component = VersionComponent::PATCH;
    } else {
        return refuse(fmt::format("Error: '{}' is not one of 'M', 'm', 'p'.", answer));
    }
    const std::string new_version = next_version(old_version, component);
    say(stdout, fmt::format("The new Drovanel version will be {}", new_version));
    const std::string branch = fmt::format("{}{}", kBumpBranchPrefix, new_version);
    after_commit(branch, "", [&] { repo.commit_version(new_version, branch, false); });
    return 0;
}

int cut_release(const ReleaseContext& context, const ReleaseOptions& options) {
    const Repo repo(context);
    if (!options.is_bypassing_checks) {
        if (auto status = repo.guard({"main"})) return *status;
    }
    const std::string target_release_version = repo.version();
    const std::string candidate = next_version(target_release_version, VersionComponent::PRE_RELEASE);
    say(stdout, fmt::format("Begining a release branch for {}.", target_release_version));
    repo.fetch();
    const std::string tag = tag_for(candidate);
    if (repo.has_tag(tag)) return refuse(kTagExists);
    const std::string branch = release_branch_for(target_release_version);
    if (repo.has_branch(branch)) {
        say(stderr, "A branch already exists for this version, but no release tag.", Colour::RED);
        return refuse("A prior release cut failed. Please delete the branch from origin and try again.");
    }
    after_commit(branch, tag, [&] { repo.commit_version(candidate, branch, options.is_dry_run); });
    say(stdout, fmt::format("Created a new release branch for Drovanel {} from git sha {}", candidate,
                            repo.git_sha()));
    return tag_release(repo, branch, tag, options.is_dry_run);
}

int fixup_release(const ReleaseContext& context, const ReleaseOptions& options) {
    const Repo repo(context);
    if (!options.is_bypassing_checks) {
        if (auto status = repo.guard({std::string(kReleaseBranchPrefix) + "*"})) return *status;
    }
    const std::string candidate = next_version(repo.version(), VersionComponent::PRE_RELEASE);
    say(stdout, fmt::format("Incrementing the release to {}.", candidate));
    repo.fetch();
    const std::string tag = tag_for(candidate);
    if (repo.has_tag(tag)) return refuse(kTagExists);
    const std::string branch = repo.current_branch();
    after_commit(branch, tag, [&] { repo.commit_version(candidate, std::nullopt, options.is_dry_run); });
    say(stdout, fmt::format("Building a new release branch for Drovanel {} from git sha {}", candidate,
                            repo.git_sha()));
    return tag_release(repo, branch, tag, options.is_dry_run);
}

int promote(const ReleaseContext& context, const ReleaseOptions& options) {
    const Repo repo(context);
    const std::string version = repo.version();
    const std::string release_version = next_version(version, VersionComponent::STRIP_PRE_RELEASE);
    if (!options.is_bypassing_checks) {
        if (auto status = repo.guard({release_branch_for(release_version)})) return *status;
        repo.run({"git", "fetch", "--prune"});
        std::istringstream status(repo.capture({"git", "status", "--porcelain=2", "--branch"}));
        for (std::string line; std::getline(status, line);) {
            std::istringstream fields(line);
            std::string hash, header, ahead, behind;
            fields >> hash >> header >> ahead >> behind;
            // "# branch.ab +<ahead> -<behind>": any digit but 0 after the "-" means behind.
            if (header == "branch.ab" && behind.starts_with('-') &&
                behind.find_first_not_of("0", 1) != std::string::npos)
                return refuse(
                    "Your local release branch is behind the remote release branch. Please pull/rebase "
                    "before "
                    "continuing.");
        }
    }
    const std::string branch = repo.current_branch();
    const std::string tag = tag_for(release_version);
    after_commit(branch, tag,
                 [&] { repo.commit_version(release_version, std::nullopt, options.is_dry_run); });
    say(stdout, fmt::format("Releasing Drovanel {} from git sha {}", version, repo.git_sha()));
    if (options.is_dry_run) {
        say(stdout, "Dry run: No tags were pushed");
        return 0;
    }
    after_commit(branch, tag, [&] { repo.push_tag(tag); });
    say(stdout, "Release complete.", Colour::GREEN);
    return 0;
}

int create_publication_artifacts(const ReleaseContext& context) {
    context.group.run_process_to_completion(
        {"just", "refresh", "pkg"},
        {.cwd = context.working_directory(), .on_output = [](const std::string& line, bool is_stdout) {
             std::fputs(line.c_str(), is_stdout ? stdout : stderr);
         }});
    return 0;
}

int publish(const ReleaseContext& context, const ReleaseOptions& options) {
    const Repo repo(context);
    // Before anything is built: an upload that cannot run is better known at once.
    if (!options.is_dry_run) require_aws_cli();
    const std::string version = repo.version();
    create_publication_artifacts(context);
    say(stdout, fmt::format("About to publish for Drovanel {} from git sha {} on platform '{}'", version,
                            repo.git_sha(), operating_system_name()));
    const std::filesystem::path dist = repo.cwd() / options.dist_dir;
    const std::filesystem::path artifact = (dist / kPublishedArtifact).lexically_normal();
    if (!std::filesystem::is_regular_file(artifact))
        return refuse(fmt::format("No artifact at {}", artifact.string()));
    say(stdout, fmt::format("  \u2022 Found {}", artifact.filename().string()));
    if (options.is_dry_run) {
        say(stdout,
            fmt::format("Would have updated 'latest' and 'internal' to {}, but dry-run mode was enabled.",
                        artifact.string()));
        return 0;
    }
    say(stdout, "  \u2022 Publishing artifacts to S3");
    for (const std::string_view channel : {"latest", "internal"})
        upload_to_channel(context.group, artifact, channel_named(channel), version, FileExtension::DMG);
    return 0;
}

int generate_autoupdate_manifest_macos(const ReleaseContext& context) {
    return generate_autoupdate_manifest(context, kMacosManifest);
}

int generate_autoupdate_manifest_linux(const ReleaseContext& context) {
    return generate_autoupdate_manifest(context, kLinuxManifest);
}

int setup_build_vars(const ReleaseContext& context, std::string_view environment) {
    struct Row {
        std::string_view environment;
        std::string_view release_suffix;
        std::string_view dsn_variable;
    };
    static constexpr std::array<Row, 3> kRows{{
        {"dev", "-dev", "DROVANEL_DEV_FRONTEND_SENTRY_DSN"},
        {"testing", "-testing", "DROVANEL_TESTING_FRONTEND_SENTRY_DSN"},
        {"production", "", "DROVANEL_PRODUCTION_FRONTEND_SENTRY_DSN"},
    }};
    for (const Row& row : kRows) {
        if (row.environment != environment) continue;
        const std::string version = read_project_version(find_project_manifest(context.working_directory()));
        const char* dsn = std::getenv(std::string(row.dsn_variable).c_str());
        say(stdout, fmt::format("export DROVANEL_SENTRY_RELEASE_ID={}",
                                single_quoted(fmt::format("{}{}", version, row.release_suffix))));
        say(stdout, fmt::format("export DROVANEL_FRONTEND_SENTRY_DSN={}", single_quoted(dsn ? dsn : "")));
        return 0;
    }
    return refuse(fmt::format("Unknown environment '{}': expected dev, testing or production", environment));
}

int print_version(const ReleaseContext& context) {
    const std::filesystem::path cwd = context.working_directory();
    say(stdout, fmt::format("Drovanel v{}", read_project_version(find_project_manifest(cwd))));
    say(stdout, fmt::format("Git SHA:  {}", dev_git_sha(cwd)));
    return 0;
}

int create_version_file(const ReleaseContext& context) {
    const std::filesystem::path manifest = find_project_manifest(context.working_directory());
    const std::filesystem::path root = manifest.parent_path();
    const std::filesystem::path target = root / kVersionFilePath;
    std::filesystem::create_directories(target.parent_path());
    write_file_atomically(target, version_file_text(read_project_version(manifest), dev_git_sha(root)));
    return 0;
}

int sync_frontend_version(const ReleaseContext& context, bool is_reverse) {
    const std::filesystem::path cwd = context.working_directory();
    const std::filesystem::path frontend_package_json_path = cwd / "frontend" / "package.json";
    if (!std::filesystem::is_regular_file(frontend_package_json_path))
        return refuse(
            fmt::format("Frontend package.json not found at {}", frontend_package_json_path.string()));
    const std::string target_version = is_reverse ? "0.0.0" : dev_semver(find_project_manifest(cwd));
    nlohmann::ordered_json package;
    try {
        package = nlohmann::ordered_json::parse(read_file(frontend_package_json_path));
    } catch (const nlohmann::json::exception& e) {
        return refuse(fmt::format("{} is not valid JSON: {}", frontend_package_json_path.string(), e.what()));
    }
    if (!package.is_object())
        return refuse(fmt::format("{} holds no JSON object", frontend_package_json_path.string()));
    const auto old = package.find("version");
    const std::string old_version =
        old != package.end() && old->is_string() ? old->get<std::string>() : "unknown";
    package["version"] = target_version;
    write_file_atomically(frontend_package_json_path, package.dump(2, ' ', true) + "\n");
    say(stdout,
        fmt::format("{} frontend package.json version: {} \u2192 {}", is_reverse ? "Reset" : "Updated",
                    old_version, target_version),
        Colour::GREEN);
    return 0;
}

int update_public_repo() {
    return refuse("update-public-repo is retired");
}

}  // namespace drovanel::maint
