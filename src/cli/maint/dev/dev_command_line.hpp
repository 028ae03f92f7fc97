#pragma once

// The command line of `drovanel_dev`, the maintainers' program (never run by the server):
//
//   drovanel_dev build-control-plane [--[no-]use-depot] [--[no-]debug] [--[no-]update-pinned-version]
//   drovanel_dev build-control-plane-locally [--use-depot | --no-use-depot]
//   drovanel_dev publish-control-plane-and-default-dev-container-to-s3
//   drovanel_dev fetch-docker-data
//   drovanel_dev load-docker-data
//   drovanel_dev generate-changelog FROM_VERSION [TO_VERSION] [-o FILE] [-f FORMAT] [-t TEMPLATE] [-n ID]
//   drovanel_dev generate-most-recent-changelog [-n DATABASE_ID]
//
// Without a command it prints its help. An error ends it with the error and its stack trace, exit 1.

namespace drovanel::maint {

int run_dev_command_line(int argc, char** argv);

}  // namespace drovanel::maint
