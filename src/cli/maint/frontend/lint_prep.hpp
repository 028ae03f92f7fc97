#pragma once

// `drovanel_lint_prep [FILES...]`: readies the frontend for ESLint (its Node version through nvm,
// its packages) and lists the files to lint.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace drovanel::maint {

// What ESLint looks at.
inline constexpr std::array<std::string_view, 5> kLintedExtensions = {".vue", ".ts", ".tsx", ".js", ".jsx"};

// The files to lint, relative to the frontend and sorted: without arguments every linted file below
// it (its installed packages left out), else the arguments (relative to the working directory)
// that lie below it.
std::vector<std::string> files_to_lint(const std::filesystem::path& frontend,
                                       const std::vector<std::string>& arguments);

// The program, from the working directory; returns its exit status.
int run_lint_prep(int argc, char** argv);

}  // namespace drovanel::maint
