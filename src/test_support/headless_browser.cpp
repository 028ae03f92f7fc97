#include "test_support/headless_browser.hpp"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/processes/running_process.hpp"
#include "core/utils/process_env.hpp"

namespace drovanel::test {
namespace {

// Prints the driver's folder, or fails when it is not installed.
constexpr const char* kDriverScript = DROVANEL_BROWSER_TEST_SCRIPT;

// HOME as the program started: the driver is cached below the user's home, and tests on a host
// folder environment point HOME into their data folder for the rest of the process.
const std::optional<std::string> kHomeAtStart = [] {
    const char* home = std::getenv("HOME");
    return home != nullptr ? std::optional<std::string>(home) : std::nullopt;
}();

std::optional<std::filesystem::path> driver_folder() {
    ProcessEnv env = current_process_env();
    if (kHomeAtStart) env["HOME"] = *kHomeAtStart;
    const FinishedProcess found =
        run_blocking({"bash", kDriverScript, "path"}, {.is_checked = false, .env = std::move(env)});
    if (found.returncode != 0) return std::nullopt;
    std::string folder = found.stdout;
    while (!folder.empty() && folder.back() == '\n') folder.pop_back();
    return std::filesystem::path(folder);
}

}  // namespace

std::optional<std::string> missing_browser_part() {
    if (!std::filesystem::exists(kChromiumPath))
        return "no Chromium at " + std::string(kChromiumPath) + " (scripts/install-deps.sh installs it)";
    if (!is_executable_on_path("node")) return "no node on the PATH (scripts/install-deps.sh installs it)";
    if (!driver_folder())
        return "playwright-core is not installed (scripts/install-deps.sh installs it with "
               "scripts/browser-test.sh)";
    return std::nullopt;
}

FinishedProcess run_browser_script(const std::filesystem::path& script, json::Json arguments,
                                   Seconds timeout) {
    const auto folder = driver_folder();
    if (!folder) throw std::runtime_error("playwright-core is not installed");
    arguments["playwright"] = (*folder / "node_modules" / "playwright-core").string();
    // Playwright starts Chromium headless in a fresh profile of its own, without the sandbox (the
    // tests run as root); the rest keeps Chromium off the network and off the GPU.
    arguments["launch"] = {
        {"executablePath", std::string(kChromiumPath)},
        {"headless", true},
        {"args",
         {"--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", "--disable-sync"}}};
    return run_blocking({"node", script.string(), arguments.dump()},
                        {.is_checked = false, .timeout = timeout});
}

}  // namespace drovanel::test
