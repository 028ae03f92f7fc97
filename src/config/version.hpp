#pragma once

// The program's version and build identity, and PEP 440 version arithmetic for releases.

#include <optional>
#include <string>
#include <string_view>

namespace drovanel {

// "0.2.29" for a release build; "<project version>-dev" when built from a source tree.
std::string_view get_version();
// Short commit id the program was built from; empty when unknown.
std::string_view get_git_commit_sha();

// True when the version is a development release: a source-tree build.
bool is_dev_build();

bool is_prerelease(std::string_view version);
bool is_devrelease(std::string_view version);

enum class VersionComponent {
    MAJOR = 0,
    MINOR = 1,
    PATCH = 2,
    PRE_RELEASE = 3,
    STRIP_PRE_RELEASE = -3,
    POST_RELEASE = 4
};

// The next version after bumping one component ("1.2.3" + PRE_RELEASE = "1.2.3rc1"). Throws
// ValueError for a version that is no PEP 440 version or a bump the version does not allow.
std::string next_version(std::string_view version, VersionComponent index);

// "1.2.3rc2" -> "1.2.3-rc.2", for the desktop shell's updater; development parts are dropped.
std::string pep_440_to_semver(std::string_view version);

// A PEP 440 version, normalised (alpha -> a, beta -> b, c/pre/preview -> rc).
struct Pep440Version {
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::optional<std::pair<std::string, int>> pre;
    std::optional<int> post;
    std::optional<int> dev;
    std::string local;

    static Pep440Version parse(std::string_view text);
    std::string str() const;
};

}  // namespace drovanel
