#include "cli/maint/release/release_commands.hpp"

#include <cstdio>

namespace drovanel::maint {

std::filesystem::path ReleaseContext::working_directory() const {
    return cwd.empty() ? std::filesystem::current_path() : cwd;
}

namespace {
int not_built(const char* name) {
    std::fprintf(stderr, "%s is not available in this build\n", name);
    return 1;
}
}  // namespace

int bump_version(const ReleaseContext&, bool) {
    return not_built("bump-version");
}
int cut_release(const ReleaseContext&, const ReleaseOptions&) {
    return not_built("cut-release");
}
int fixup_release(const ReleaseContext&, const ReleaseOptions&) {
    return not_built("fixup-release");
}
int promote(const ReleaseContext&, const ReleaseOptions&) {
    return not_built("promote");
}
int publish(const ReleaseContext&, const ReleaseOptions&) {
    return not_built("publish");
}
int create_publication_artifacts(const ReleaseContext&) {
    return not_built("create-publication-artifacts");
}
int generate_autoupdate_manifest_macos(const ReleaseContext&) {
    return not_built("generate-autoupdate-manifest-macos");
}
int generate_autoupdate_manifest_linux(const ReleaseContext&) {
    return not_built("generate-autoupdate-manifest-linux");
}
int setup_build_vars(const ReleaseContext&, std::string_view) {
    return not_built("setup-build-vars");
}
int print_version(const ReleaseContext&) {
    return not_built("version");
}
int create_version_file(const ReleaseContext&) {
    return not_built("create-version-file");
}
int sync_frontend_version(const ReleaseContext&, bool) {
    return not_built("sync-frontend-version");
}

int update_public_repo() {
    std::fputs("update-public-repo is retired\n", stderr);
    return 1;
}

}  // namespace drovanel::maint
