#pragma once

// A real browser for tests: Debian's Chromium, headless, driven by a Node.js script through the
// pinned playwright-core (tools/browser-test, installed by scripts/browser-test.sh). The script gets
// one JSON argument: the test's own fields, plus `playwright` (the path to `require`) and `launch`
// (the options of `chromium.launch`).
//
//   class MyTest : public test::HeadlessBrowserTest {};   // skips without a part; fails under CI=true
//   const FinishedProcess run = test::run_browser_script(script, {{"url", url}}, Seconds(120));
//   ASSERT_EQ(run.returncode, 0) << run.stderr;
//
// Test traffic stays on loopback: Chromium starts without its background and update connections.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "core/processes/process_errors.hpp"
#include "core/threads/events.hpp"

namespace drovanel::test {

inline constexpr std::string_view kChromiumPath = "/usr/bin/chromium";

// What of the browser, Node.js and the driver is missing, with what installs it; none when all are here.
std::optional<std::string> missing_browser_part();

// Runs the script with `node` to its end (at most `timeout`), its exit code unchecked.
FinishedProcess run_browser_script(const std::filesystem::path& script, json::Json arguments,
                                   Seconds timeout);

// Base of browser tests: skips without a part, except under CI=true, where it fails.
class HeadlessBrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto missing = missing_browser_part()) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string_view(ci) == "true") FAIL() << *missing;
            GTEST_SKIP() << *missing;
        }
    }
};

}  // namespace drovanel::test
