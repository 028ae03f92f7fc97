#pragma once

// String enumerations: a member's text is its name, upper case (`ACTIVE_SYNCING` is "ACTIVE_SYNCING").
// Declare the members with BOOST_DESCRIBE_ENUM; records store and send the text.

#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

namespace drovanel {

template <class E>
concept DescribedEnum = std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value;

// The member's text; empty for a value that names no member.
template <DescribedEnum E>
constexpr std::string_view enum_text(E value) {
    std::string_view text;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto member) {
        if (member.value == value) text = member.name;
    });
    return text;
}

template <DescribedEnum E>
constexpr std::optional<E> parse_enum(std::string_view text) {
    std::optional<E> result;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto member) {
        if (text == member.name) result = member.value;
    });
    return result;
}

template <DescribedEnum E>
std::vector<std::string_view> enum_texts() {
    std::vector<std::string_view> texts;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>(
        [&](auto member) { texts.push_back(member.name); });
    return texts;
}

}  // namespace drovanel
