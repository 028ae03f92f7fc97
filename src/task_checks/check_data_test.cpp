#include "task_checks/check_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/failures.hpp"

namespace drovanel {
namespace check_data_test_detail {

using ::testing::HasSubstr;

TEST(CheckRunOutputLocation, FoldersAndTheirReadingBack) {
    const CheckRunOutputLocation location{.root_data_path = "/agent/data", .check_name = "lint"};
    const std::string run = "/agent/data/" + location.task_id.str() + "/checks/" +
                            location.user_message_id.str() + "/lint/" + location.run_id.str();
    EXPECT_EQ(location.run_folder(), run);
    EXPECT_EQ(location.check_folder() + "/" + location.run_id.str(), run);

    struct Row {
        const char* name;
        std::string path;
        std::string root;  // of the location read back; empty: the path is refused
        const char* error = "";
    };
    const std::string tail = location.task_id.str() + "/checks/" + location.user_message_id.str() + "/lint/" +
                             location.run_id.str();
    const Row rows[] = {
        {"with trailing slashes", run + "//", "/agent/data"},
        {"right below the root", "/" + tail, "/"},
        {"relative", tail, ""},
        {"too short", "checks/m/lint/r", "", "Path must contain at least 5 segments: checks/m/lint/r"},
        {"check instead of checks", "/agent/data/" + location.task_id.str() + "/check/m/lint/r", "",
         "The 4th to last segment must be '/checks/'"},
        {"an id that is none", "/agent/data/nonsense/checks/" + location.user_message_id.str() + "/lint/r",
         "", "nonsense"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CheckRunOutputLocation read;
        const std::exception_ptr failure =
            test::failure_of([&] { read = CheckRunOutputLocation::build_from_folder(row.path); });
        if (*row.error != '\0') {
            EXPECT_THAT(test::failure_text(failure), HasSubstr(row.error));
            continue;
        }
        ASSERT_EQ(failure, nullptr) << test::failure_text(failure);
        CheckRunOutputLocation expected = location;
        expected.root_data_path = row.root;
        EXPECT_EQ(read, expected);
    }
}

}  // namespace check_data_test_detail
}  // namespace drovanel
