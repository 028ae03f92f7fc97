#pragma once

// The command line of `drovanel_dev`, the maintainers' program (never run by the server):
//
//   drovanel_dev build-control-plane-locally [--use-depot | --no-use-depot]
//
// Without a command it prints its help. An error ends it with the error and its stack trace, exit 1.

namespace drovanel::maint {

int run_dev_command_line(int argc, char** argv);

}  // namespace drovanel::maint
