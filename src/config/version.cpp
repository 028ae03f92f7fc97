#include "config/version.hpp"

#include <regex>

#include <fmt/format.h>

#include "config/build_info.hpp"
#include "core/errors/errors.hpp"
#include "core/utils/text.hpp"

namespace drovanel {
namespace version_detail {

int number_or_zero(const std::ssub_match& match) {
    return match.matched && match.length() > 0 ? std::stoi(match.str()) : 0;
}

}  // namespace version_detail

std::string_view get_version() {
    return kBuildVersion;
}
std::string_view get_git_commit_sha() {
    return kBuildGitCommitSha;
}

bool is_dev_build() {
    return is_devrelease(get_version());
}

Pep440Version Pep440Version::parse(std::string_view text) {
    using version_detail::number_or_zero;
    static const std::regex pattern(R"(^\s*v?(?:\d+!)?(\d+)(?:\.(\d+))?(?:\.(\d+))?((?:\.\d+)*))"
                                    R"((?:[-_.]?(a|b|c|rc|alpha|beta|pre|preview)[-_.]?(\d*))?)"
                                    R"((?:-(\d+)|[-_.]?(post|rev|r)[-_.]?(\d*))?)"
                                    R"((?:[-_.]?(dev)[-_.]?(\d*))?)"
                                    R"((?:\+([a-z0-9]+(?:[-_.][a-z0-9]+)*))?\s*$)");
    std::string lowered = ascii_lower(text);
    std::smatch m;
    if (!std::regex_match(lowered, m, pattern)) throw ValueError(fmt::format("Invalid version: '{}'", text));
    Pep440Version version{
        .major = number_or_zero(m[1]),
        .minor = number_or_zero(m[2]),
        .patch = number_or_zero(m[3]),
    };
    if (m[5].matched) {
        std::string tag = m[5].str();
        if (tag == "alpha") tag = "a";
        if (tag == "beta") tag = "b";
        if (tag == "c" || tag == "pre" || tag == "preview") tag = "rc";
        version.pre = std::pair{tag, number_or_zero(m[6])};
    }
    if (m[7].matched) version.post = number_or_zero(m[7]);
    if (m[8].matched) version.post = number_or_zero(m[9]);
    if (m[10].matched) version.dev = number_or_zero(m[11]);
    if (m[12].matched) version.local = m[12].str();
    return version;
}

std::string Pep440Version::str() const {
    std::string text = fmt::format("{}.{}.{}", major, minor, patch);
    if (pre) text += fmt::format("{}{}", pre->first, pre->second);
    if (post) text += fmt::format(".post{}", *post);
    if (dev) text += fmt::format(".dev{}", *dev);
    if (!local.empty()) text += "+" + local;
    return text;
}

bool is_prerelease(std::string_view version) {
    auto parsed = Pep440Version::parse(version);
    return parsed.pre.has_value() || parsed.dev.has_value();
}

bool is_devrelease(std::string_view version) {
    return Pep440Version::parse(version).dev.has_value();
}

std::string next_version(std::string_view version, VersionComponent index) {
    Pep440Version v = Pep440Version::parse(version);
    v.dev.reset();
    v.local.clear();
    switch (index) {
        case VersionComponent::MAJOR:
            v = {.major = v.major + 1};
            break;
        case VersionComponent::MINOR:
            v = {.major = v.major, .minor = v.minor + 1};
            break;
        case VersionComponent::PATCH:
            v = {.major = v.major, .minor = v.minor, .patch = v.patch + 1};
            break;
        case VersionComponent::PRE_RELEASE:
            if (v.post) throw ValueError("Pre releases cannot be bumped with a post-release index");
            v.pre = v.pre ? std::pair{v.pre->first, v.pre->second + 1} : std::pair{std::string("rc"), 1};
            break;
        case VersionComponent::STRIP_PRE_RELEASE:
            if (v.post) {
                throw ValueError(
                    "Attempted to strip pre-release information, but post-release information is present");
            }
            v.pre.reset();
            break;
        case VersionComponent::POST_RELEASE:
            if (v.pre) throw ValueError("Post releases cannot be bumped with a pre-release index");
            v.post = v.post ? *v.post + 1 : 1;
            break;
    }
    return v.str();
}

std::string pep_440_to_semver(std::string_view version) {
    Pep440Version v = Pep440Version::parse(version);
    if (v.post) throw ValueError("Post releases cannot be converted to semver");
    std::string text = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    if (v.pre) text += fmt::format("-{}.{}", v.pre->first, v.pre->second);
    return text;
}

}  // namespace drovanel
