// The record codec on any text: a nested record with ids, times, maps, optionals, free-form JSON
// and a tagged union. What loads must dump to text that loads back to an equal record and dumps to
// the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids/object_ids.hpp"
#include "core/ids/typeid_errors.hpp"
#include "core/models/ids_json.hpp"
#include "core/models/json.hpp"
#include "core/models/time.hpp"

namespace drovanel::fuzz {

enum class Mood { CALM, LOUD };
BOOST_DESCRIBE_ENUM(Mood, CALM, LOUD)

struct Leaf {
    static constexpr std::string_view object_type = "Leaf";
    std::string label;
    std::optional<double> weight;
    bool operator==(const Leaf&) const = default;
};
BOOST_DESCRIBE_STRUCT(Leaf, (), (label, weight))

struct Knot {
    static constexpr std::string_view object_type = "Knot";
    std::int64_t count = 0;
    std::vector<std::string> tags;
    std::optional<Timestamp> tied_at;
    bool operator==(const Knot&) const = default;
};
BOOST_DESCRIBE_STRUCT(Knot, (), (count, tags, tied_at))

struct Branch {
    std::optional<ProjectID> project_id;
    std::map<std::string, std::optional<int>> counts;
    std::vector<std::variant<Leaf, Knot>> parts;
    bool operator==(const Branch&) const = default;
};
BOOST_DESCRIBE_STRUCT(Branch, (), (project_id, counts, parts))

struct Tree {
    static constexpr std::string_view required_fields[] = {"task_id"};
    TaskID task_id;
    Timestamp created_at{};
    Mood mood = Mood::CALM;
    std::optional<Branch> trunk;
    std::map<std::string, Branch> branches;
    json::Json extra;
    bool operator==(const Tree&) const = default;
};
BOOST_DESCRIBE_STRUCT(Tree, (), (task_id, created_at, mood, trunk, branches, extra))

}  // namespace drovanel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using drovanel::fuzz::Tree;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Tree first;
    try {
        first = drovanel::model_load_json<Tree>(text);
    } catch (const drovanel::ValidationError&) {
        return 0;
    } catch (const drovanel::TypeIDError&) {
        return 0;
    } catch (const drovanel::TypeIDPrefixMismatchError&) {
        return 0;
    }
    // Whatever loaded must come back whole.
    const std::string dumped = drovanel::model_dump_json(first);
    const Tree second = drovanel::model_load_json<Tree>(dumped);
    if (!(second == first) || drovanel::model_dump_json(second) != dumped) std::abort();
    return 0;
}
