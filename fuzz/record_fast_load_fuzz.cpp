// Records loaded straight from simdjson's values against the load through nlohmann's own tree, on
// any text: where the fast load gives a record it is the one nlohmann's tree gives, and the public
// load (fast first, nlohmann after) gives exactly the record or the error the tree path gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/json.hpp"
#include "database/models/records.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel::fuzz {
namespace {

template <class T>
struct Outcome {
    std::optional<T> value;
    std::string failure;  // the error's text, after its type's name
};

template <class T, class Load>
Outcome<T> outcome_of(Load&& load) {
    try {
        return {load(), {}};
    } catch (const std::exception& error) {
        return {std::nullopt, std::string(typeid(error).name()) + ": " + error.what()};
    }
}

template <class T>
void compare(std::string_view text) {
    auto through_tree = [&] {
        return outcome_of<T>(
            [&] { return model_load<T>(json::detail::parse_text_reference(text, json::type_name_of<T>())); });
    };
    const auto reference = through_tree();
    const auto loaded = outcome_of<T>([&] { return model_load_json<T>(text); });
    const std::optional<T> fast = json::detail::load_text_fast<T>(text);
    if (loaded.value.has_value() != reference.value.has_value()) std::abort();
    if (fast && !reference.value) std::abort();
    // Fields left out get fresh defaults (ids, times) on every load, and texts that name them
    // differ: compare exactly only what two loads through the tree agree on.
    const auto again = through_tree();
    if (again.failure != reference.failure) return;
    if (!reference.value) {
        if (loaded.failure != reference.failure) std::abort();
        return;
    }
    const std::string expected = model_dump_json(*reference.value);
    if (model_dump_json(*again.value) != expected) return;
    if (model_dump_json(*loaded.value) != expected) std::abort();
    if (fast && model_dump_json(*fast) != expected) std::abort();
}

}  // namespace
}  // namespace drovanel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace drovanel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz::compare<StoredMessage>(text);
    fuzz::compare<SavedAgentMessage>(text);
    fuzz::compare<TaskInputTypes>(text);
    fuzz::compare<TaskStateTypes>(text);
    return 0;
}
