#pragma once

// The commands of `drovanel_release`, the maintainers' release program (never run by the server).
// Each works on the repository of the working directory and returns the program's exit status;
// a refusal prints its text in red on standard error and returns 1 before anything is changed.
//
//   ReleaseContext context{.group = group};
//   return cut_release(context, {.is_dry_run = true});

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/concurrency/concurrency_group.hpp"

namespace drovanel::maint {

using ReleaseClock = std::function<std::chrono::sys_time<std::chrono::microseconds>()>;

struct ReleaseContext {
    ConcurrencyGroup& group;
    // The working directory the commands start from; empty: the process's own.
    std::filesystem::path cwd;
    // Tests fix the time written into the auto-update manifests.
    ReleaseClock clock;

    std::filesystem::path working_directory() const;
};

// Options shared by cut-release, fixup-release, promote and publish.
struct ReleaseOptions {
    bool is_dry_run = false;
    bool is_bypassing_checks = false;
    std::string dist_dir = "../dist";
};

int bump_version(const ReleaseContext& context, bool is_bypassing_checks);
int cut_release(const ReleaseContext& context, const ReleaseOptions& options);
int fixup_release(const ReleaseContext& context, const ReleaseOptions& options);
int promote(const ReleaseContext& context, const ReleaseOptions& options);
int publish(const ReleaseContext& context, const ReleaseOptions& options);
int create_publication_artifacts(const ReleaseContext& context);
int generate_autoupdate_manifest_macos(const ReleaseContext& context);
int generate_autoupdate_manifest_linux(const ReleaseContext& context);
int setup_build_vars(const ReleaseContext& context, std::string_view environment);
int print_version(const ReleaseContext& context);
int create_version_file(const ReleaseContext& context);
int sync_frontend_version(const ReleaseContext& context, bool is_reverse);
int update_public_repo();

}  // namespace drovanel::maint
