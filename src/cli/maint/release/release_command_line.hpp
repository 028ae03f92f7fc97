#pragma once

// The command line of `drovanel_release`, the maintainers' release program:
//
//   drovanel_release bump-version [--bypass-checks]
//   drovanel_release cut-release|fixup-release|promote|publish [-n|--dry-run] [--bypass-checks]
//                    [--dist-dir DIR]
//   drovanel_release create-publication-artifacts
//   drovanel_release generate-autoupdate-manifest-macos | generate-autoupdate-manifest-linux
//   drovanel_release setup-build-vars dev|testing|production
//   drovanel_release version | create-version-file | sync-frontend-version [-r|--reverse]
//   drovanel_release manual-precommit
//   drovanel_release rebuild_container_for_local_testing CONTROL_PLANE_VOLUME_NAME
//   drovanel_release update-public-repo          (retired: fails at once)
//
// Without a command it prints its help. An unexpected error ends it with the error's text, exit 1.

namespace drovanel::maint {

int run_release_command_line(int argc, char** argv);

}  // namespace drovanel::maint
