// A module declares its records' codec once in a header and instantiates it in one file.
#include <gtest/gtest.h>

#include "core/models/json.hpp"

namespace drovanel::json_extern_test {

struct Snapshot {
    std::string image_name = "base";
    bool operator==(const Snapshot&) const = default;
};
BOOST_DESCRIBE_STRUCT(Snapshot, (), (image_name))

}  // namespace drovanel::json_extern_test

DROVANEL_DECLARE_JSON(drovanel::json_extern_test::Snapshot);

namespace drovanel::json_extern_test {

TEST(JsonExtern, DeclaredCodecRoundTrips) {
    Snapshot snapshot{"ubuntu"};
    EXPECT_EQ(model_load_json<Snapshot>(model_dump_json(snapshot)), snapshot);
}

}  // namespace drovanel::json_extern_test

DROVANEL_DEFINE_JSON(drovanel::json_extern_test::Snapshot);
