// Stored records that must not compile, one per CHECK_CASE (the test compiles this file once per
// case and expects the compiler's message; see src/database/CMakeLists.txt).

#include <vector>

#include "core/ids/object_ids.hpp"
#include "database/schema/database_model.hpp"

namespace drovanel {

#if CHECK_CASE == 1
struct NoObjectId : DatabaseModel {
    std::string name;
};
BOOST_DESCRIBE_STRUCT(NoObjectId, (DatabaseModel), (name))
using Checked = NoObjectId;
#elif CHECK_CASE == 2
struct TextObjectId : DatabaseModel {
    std::string object_id;
};
BOOST_DESCRIBE_STRUCT(TextObjectId, (DatabaseModel), (object_id))
using Checked = TextObjectId;
#elif CHECK_CASE == 3
struct ListField : DatabaseModel {
    TaskID object_id;
    std::vector<int> counts;
};
BOOST_DESCRIBE_STRUCT(ListField, (DatabaseModel), (object_id, counts))
using Checked = ListField;
#else
struct Valid : DatabaseModel {
    TaskID object_id;
};
BOOST_DESCRIBE_STRUCT(Valid, (DatabaseModel), (object_id))
using Checked = Valid;
#endif

auto columns = schema::record_columns<Checked>();

}  // namespace drovanel
