#pragma once

// Running a command whose output the maintainer reads as it comes (npm, pre-commit, docker).
//
//   if (run_passing_output(group, {"npm", "install", "--silent"}, frontend) != 0) { ... }

#include <filesystem>
#include <string>
#include <vector>

#include "core/concurrency/concurrency_group.hpp"

namespace drovanel::maint {

// Runs the command in `cwd`, its output lines passed through to ours as they come; returns its exit
// code (negated signal number after a signal).
int run_passing_output(ConcurrencyGroup& group, const std::vector<std::string>& command,
                       const std::filesystem::path& cwd);

// The words of a command line joined by blanks, as its failure names it.
std::string join_command(const std::vector<std::string>& command);

}  // namespace drovanel::maint
