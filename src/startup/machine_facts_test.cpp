#include "startup/machine_facts.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace drovanel::machine_facts_test {

TEST(ContainerRuntimeTest, FirstMatchingProcessNamesTheRuntime) {
    struct Row {
        std::string label;
        std::vector<ProcessInfo> processes;
        std::optional<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"nothing known",
         {{"bash", {"-bash"}}, {"dockerd", {"/usr/sbin/dockerd", "-H", "unix:///run/d.sock"}}},
         std::nullopt},
        {"no processes", {}, std::nullopt},
        {"docker desktop backend by name", {{"com.docker.backend", {}}}, "Docker Desktop"},
        {"docker desktop by argument",
         {{"", {"/Applications/Docker.app/x/com.docker.hyperkit", "-A"}}},
         "Docker Desktop"},
        // "." in a pattern stands for any character.
        {"dot as wildcard", {{"comXdocker_backend", {}}}, "Docker Desktop"},
        {"rancher by command word", {{"", {"rd", "--verbose"}}}, "Rancher Desktop"},
        {"rancher word then blanks", {{"rd   ", {}}}, "Rancher Desktop"},
        {"rancher word with its options in one argument", {{"", {"rd -x"}}}, "Rancher Desktop"},
        {"rd only at the start", {{"nerd", {"herd", "rdx"}}}, std::nullopt},
        {"rancher by name", {{"rancher-desktop", {}}}, "Rancher Desktop"},
        {"podman", {{"", {"/opt/podman/bin/gvproxy"}}}, "Podman Desktop"},
        // In one process the runtimes are tried in their order, whatever the argument order.
        {"runtime order within a process", {{"", {"colima start", "orbstack-helper"}}}, "OrbStack"},
        // Across processes the listing order wins.
        {"process order", {{"colima", {}}, {"orbstack", {}}}, "Colima"},
        {"case matters", {{"OrbStack", {}}}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(detect_container_runtime(row.processes), row.expected);
    }
}

TEST(ProcessListTest, ReadsNamesAndArgumentsFromProcFolders) {
    test::TempDir proc;
    const auto write = [&](const std::string& relative, const std::string& contents) {
        std::filesystem::create_directories((proc.path() / relative).parent_path());
        std::ofstream(proc.path() / relative, std::ios::binary) << contents;
    };
    write("17/comm", "bash\n");
    write("17/cmdline", std::string("-bash\0", 6));
    // The kernel keeps 15 characters of a name; the program's file name completes it.
    write("42/comm", "com.docker.back\n");
    write("42/cmdline", std::string("/Applications/Docker.app/com.docker.backend\0--flag\0", 51));
    write("self/comm", "ignored\n");
    std::filesystem::create_directories(proc.path() / "99");  // ended while listed: nothing readable

    std::vector<ProcessInfo> processes = list_processes(proc.path());
    std::sort(processes.begin(), processes.end(),
              [](const ProcessInfo& a, const ProcessInfo& b) { return a.name < b.name; });
    ASSERT_EQ(processes.size(), 3U);
    EXPECT_EQ(processes[0].name, "");
    EXPECT_TRUE(processes[0].arguments.empty());
    EXPECT_EQ(processes[1].name, "bash");
    EXPECT_EQ(processes[1].arguments, std::vector<std::string>{"-bash"});
    EXPECT_EQ(processes[2].name, "com.docker.backend");
    EXPECT_EQ(processes[2].arguments,
              (std::vector<std::string>{"/Applications/Docker.app/com.docker.backend", "--flag"}));
    EXPECT_EQ(detect_container_runtime(processes), "Docker Desktop");
}

TEST(ProcessListTest, SplitsCommandLines) {
    struct Row {
        std::string data;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {std::string("a\0b\0", 4), {"a", "b"}},
        {std::string("a\0\0b\0", 5), {"a", "", "b"}},
        {"rewritten title without separators", {"rewritten title without separators"}},
        {"", {}},
        {std::string("\0", 1), {""}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.data);
        EXPECT_EQ(split_proc_cmdline(row.data), row.expected);
    }
}

TEST(MachineFactsTest, PlatformAndDiskUsage) {
    EXPECT_EQ(platform_name(), "linux");
    test::TempDir folder;
    const auto percent = disk_usage_percent(folder.path());
    ASSERT_TRUE(percent.has_value());
    EXPECT_GE(*percent, 0.0);
    EXPECT_LE(*percent, 100.0);
    EXPECT_FALSE(disk_usage_percent(folder.path() / "missing" / "database.db").has_value());
}

}  // namespace drovanel::machine_facts_test
