#include "core/ids/deterministic_ids.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ids/object_ids.hpp"

namespace drovanel::deterministic_ids_test {

TEST(DeterministicIds, SuffixIsZeroAndTheFirst25HexDigitsOfTheMd5) {
    struct Row {
        std::string seed;
        std::string suffix;
    };
    const std::vector<Row> rows = {
        // md5("") = d41d8cd98f00b204e9800998ecf8427e
        {"", "0d41d8cd98f00b204e9800998e"},
        // An organization reference immediately followed by a project path.
        {"org_1/home/me/repo", "0348e91de067ca6ea180eb8f80"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.seed);
        EXPECT_EQ(get_deterministic_typeid_suffix(row.seed), row.suffix);
        EXPECT_EQ(ProjectID(get_deterministic_typeid_suffix(row.seed)).str(), "prj_" + row.suffix);
    }
}

TEST(DeterministicIds, UserAndOrganizationIdsAreTheMd5OfTheAddress) {
    struct Row {
        std::string email;
        std::string user_id;
        std::string organization_id;
    };
    const std::vector<Row> rows = {
        {"a@b.c", "5d60d4e28066df254d5452f92c910092", "4849e5f7a0f45f85eb678bce36753e93"},
        {"zo\xc3\xab@example.com", "0cfaf4857028b01d78c9cfbb57537f7e", "61da9c204ea44e48001c9348e67a5178"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.email);
        EXPECT_EQ(create_user_id(row.email), row.user_id);
        EXPECT_EQ(create_organization_id(row.email), row.organization_id);
    }
}

}  // namespace drovanel::deterministic_ids_test
