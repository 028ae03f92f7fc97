#pragma once

// `drovanel_npm_run`: one command per script of the frontend's package.json (`npm run <script>`),
// plus `install` and `uninstall`, run in the frontend folder after `npm install --silent`.
//
//   drovanel_npm_run [--skip-install] COMMAND [--rebase-paths] [--no-is-auto-verifying-node]
//                    [--allow-failures] [--help] [ARGS...]

#include <map>
#include <string>
#include <vector>

namespace drovanel::maint {

// The status of a run whose command failed.
inline constexpr int kNpmCommandFailedStatus = 255;

struct NpmRunArguments {
    bool is_skip_install = false;
    // "--help" or "-h" anywhere on the command line: no install.
    bool is_help_anywhere = false;
    // Before the command: the program's own help.
    bool is_program_help = false;
    std::string command;
    bool is_rebase_paths = false;
    bool is_auto_verifying_node = true;
    bool is_allow_failures = false;
    // Passed on to npm as "--help".
    bool is_help = false;
    std::vector<std::string> arguments;
};

// The command line after the program's name. Words after the command that are not its own options
// are passed on, and so is "--" with every word after it.
NpmRunArguments parse_npm_run_arguments(const std::vector<std::string>& words);

// The npm command of each command: the scripts in package.json's order, then install and uninstall.
std::vector<std::pair<std::string, std::vector<std::string>>> npm_commands_of(
    const std::string& package_json_text);

// The program, from the working directory; returns its exit status.
int run_npm_run(int argc, char** argv);

}  // namespace drovanel::maint
