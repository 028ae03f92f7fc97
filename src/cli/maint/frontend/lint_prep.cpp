#include "cli/maint/frontend/lint_prep.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cli/maint/frontend/frontend_folder.hpp"

namespace drovanel::maint {

namespace {

bool is_linted(const std::filesystem::path& path) {
    const std::string extension = path.extension().string();
    return std::find(kLintedExtensions.begin(), kLintedExtensions.end(), extension) !=
           kLintedExtensions.end();
}

std::filesystem::path nvm_dir() {
    if (const char* value = std::getenv("NVM_DIR"); value != nullptr && *value != '\0') return value;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "") / ".nvm";
}

// `nvm <verb> <version>` in a shell of its own that loads nvm first; the version is the shell's
// positional argument, so whatever .nvmrc holds is never read as shell text.
void run_nvm(ConcurrencyGroup& group, const std::string& verb, const std::string& version,
             const std::filesystem::path& frontend) {
    const std::string script = "export NVM_DIR=\"$1\"; . \"$NVM_DIR/nvm.sh\" && nvm " + verb + " \"$2\"";
    const int code =
        run_passing_output(group, {"bash", "-c", script, "bash", nvm_dir().string(), version}, frontend);
    if (code != 0) {
        std::printf("Warning: nvm %s %s failed (exit code %d)\n", verb.c_str(), version.c_str(), code);
        std::printf("  Continuing anyway...\n");
    }
}

}  // namespace

std::vector<std::string> files_to_lint(const std::filesystem::path& frontend,
                                       const std::vector<std::string>& arguments) {
    std::vector<std::string> files;
    const auto base = std::filesystem::weakly_canonical(frontend);
    if (arguments.empty()) {
        for (auto it = std::filesystem::recursive_directory_iterator(base);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            if (it->is_directory() && it->path().filename() == "node_modules") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file() && is_linted(it->path())) {
                files.push_back(it->path().lexically_relative(base).generic_string());
            }
        }
    } else {
        for (const auto& argument : arguments) {
            const std::string relative = rebase_path(argument, base);
            if (relative.empty() || relative == "." || relative.starts_with("..")) continue;
            files.push_back(relative);
        }
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

int run_lint_prep(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        ConcurrencyGroup group("drovanel_lint_prep");
        return group.run([&](ConcurrencyGroup& commands) -> int {
            std::printf("=== ESLint Pre-processing ===\n");
            const auto frontend = frontend_folder(repository_root(commands));
            if (const auto version = read_nvmrc(frontend)) {
                run_nvm(commands, "install", *version, frontend);
                run_nvm(commands, "use", *version, frontend);
            } else {
                std::printf("Warning: no .nvmrc in %s; the Node version is not set up.\n",
                            frontend.string().c_str());
            }
            const int code = run_passing_output(commands, {"npm", "install", "--silent"}, frontend);
            if (code != 0) {
                std::fprintf(stderr, "Error: npm install --silent failed with exit code %d\n", code);
                return 1;
            }
            const std::vector<std::string> files = files_to_lint(frontend, arguments);
            if (files.empty()) {
                std::printf("\nNo frontend files to lint.\n");
            } else {
                std::printf("\nESLint will process %zu files:\n", files.size());
                for (const auto& file : files) std::printf("  %s\n", file.c_str());
            }
            std::printf("=== Pre-processing complete ===\n");
            return 0;
        });
    } catch (const std::exception&) {
        std::fprintf(stderr, "%s\n", format_exception(std::current_exception()).c_str());
        return 1;
    }
}

}  // namespace drovanel::maint
