#pragma once

// The member types of a type, as a type list (boost::mp11::mp_list):
//   LeafTypes<std::variant<A, std::variant<B, C>>>       -> mp_list<A, B, C>
//   LeafTypes<std::optional<A>>                          -> mp_list<A, std::nullptr_t>   (absent is a leaf)
//   LeafTypes<A>                                         -> mp_list<A>
//   ExpandedLeafTypes<std::vector<std::variant<A, B>>>   -> mp_list<A, B>  (generic types opened too)
// Duplicates are removed, first occurrence kept.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include <boost/mp11.hpp>

namespace drovanel {
namespace leaf_types_detail {

template <class T>
struct Leaves {
    using type = boost::mp11::mp_list<T>;
};
template <class... Ts>
struct Leaves<std::variant<Ts...>> {
    using type = boost::mp11::mp_append<typename Leaves<Ts>::type...>;
};
template <class T>
struct Leaves<std::optional<T>> {
    using type = boost::mp11::mp_push_back<typename Leaves<T>::type, std::nullptr_t>;
};

template <class T>
struct Expanded {
    using type = boost::mp11::mp_list<T>;
};
template <class... Ts>
struct Expanded<std::variant<Ts...>> {
    using type = boost::mp11::mp_append<typename Expanded<Ts>::type...>;
};
template <class T>
struct Expanded<std::optional<T>> {
    using type = boost::mp11::mp_push_back<typename Expanded<T>::type, std::nullptr_t>;
};
// Text is a leaf, not a container of characters.
template <class Char, class Traits, class Allocator>
struct Expanded<std::basic_string<Char, Traits, Allocator>> {
    using type = boost::mp11::mp_list<std::basic_string<Char, Traits, Allocator>>;
};
template <template <class...> class Generic, class... Args>
requires(sizeof...(Args) > 0) struct Expanded<Generic<Args...>> {
    using type = boost::mp11::mp_append<typename Expanded<Args>::type...>;
};

}  // namespace leaf_types_detail

template <class T>
using LeafTypes = boost::mp11::mp_unique<typename leaf_types_detail::Leaves<T>::type>;

template <class T>
using ExpandedLeafTypes = boost::mp11::mp_unique<typename leaf_types_detail::Expanded<T>::type>;

// Whether U is one of the leaf types of T.
template <class U, class T>
inline constexpr bool is_leaf_type_of = boost::mp11::mp_contains<LeafTypes<T>, U>::value;

}  // namespace drovanel
