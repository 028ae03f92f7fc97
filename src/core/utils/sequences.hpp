#pragma once

// Helpers over sequences: the single or first element, flattening, filtering and grouping.

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/errors/errors.hpp"

namespace drovanel {

// `only` found no element or several.
class TelvoItertoolsValueError : public TelvoError {
  public:
    using TelvoError::TelvoError;
};

namespace sequences_detail {

// "[1, 2, 3]", texts in single quotes. (Not fmt/ranges.h: its range formatter would clash with the
// formatters that our own sequence types declare.)
template <class T>
std::string diagnostic_item(const T& item) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return fmt::format("'{}'", std::string_view(item));
    } else if constexpr (fmt::is_formattable<T>::value) {
        return fmt::format("{}", item);
    } else {
        return "<...>";
    }
}

template <class T>
std::string diagnostic_list(const std::vector<T>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += ", ";
        text += diagnostic_item(items[i]);
    }
    return text + "]";
}

}  // namespace sequences_detail

// The single element. With none or several: TelvoItertoolsValueError "Expected exactly one value",
// followed for a multi-pass range by " but got {count} x[:3]={first three}".
template <std::ranges::input_range R>
std::ranges::range_value_t<R> only(R&& range) {
    using Value = std::ranges::range_value_t<R>;
    if constexpr (std::ranges::forward_range<R>) {
        auto it = std::ranges::begin(range);
        const auto end = std::ranges::end(range);
        if (it != end && std::next(it) == end) return *it;
        std::vector<Value> first_three;
        std::size_t count = 0;
        for (auto item = std::ranges::begin(range); item != end; ++item, ++count) {
            if (count < 3) first_three.push_back(*item);
        }
        throw TelvoItertoolsValueError(fmt::format("Expected exactly one value but got {} x[:3]={}", count,
                                                   sequences_detail::diagnostic_list(first_three)));
    } else {
        auto it = std::ranges::begin(range);
        const auto end = std::ranges::end(range);
        if (it == end) throw TelvoItertoolsValueError("Expected exactly one value");
        Value value = *it;
        if (++it != end) throw TelvoItertoolsValueError("Expected exactly one value");
        return value;
    }
}

// The first element, or nothing.
template <std::ranges::input_range R>
std::optional<std::ranges::range_value_t<R>> first(R&& range) {
    auto it = std::ranges::begin(range);
    if (it == std::ranges::end(range)) return std::nullopt;
    return *it;
}

// One list of every element of the inner ranges, in order.
template <std::ranges::input_range R>
requires std::ranges::input_range<std::ranges::range_reference_t<R>>
auto flatten(R&& ranges) {
    std::vector<std::ranges::range_value_t<std::ranges::range_reference_t<R>>> result;
    for (auto&& inner : ranges) {
        for (auto&& item : inner) result.push_back(item);
    }
    return result;
}

// The same elements as `flatten`, produced one at a time.
template <std::ranges::viewable_range R>
auto generate_flattened(R&& ranges) {
    return std::forward<R>(ranges) | std::views::join;
}

// The present values, in order (elements are optionals or pointers).
template <std::ranges::input_range R>
auto remove_none(R&& range) {
    using Element = std::ranges::range_value_t<R>;
    using Value = std::remove_cvref_t<decltype(*std::declval<Element>())>;
    std::vector<Value> result;
    for (auto&& item : range) {
        if (item) result.push_back(*item);
    }
    return result;
}

// The elements whose key was not seen before, in order, produced one at a time.
template <std::ranges::view V, class Key>
class UniqueView : public std::ranges::view_interface<UniqueView<V, Key>> {
  public:
    UniqueView(V base, Key key) : base_(std::move(base)), key_(std::move(key)) {}

    class Iterator {
      public:
        using value_type = std::ranges::range_value_t<V>;
        using difference_type = std::ptrdiff_t;

        Iterator() = default;
        Iterator(UniqueView* parent, std::ranges::iterator_t<V> current)
            : parent_(parent), current_(current) {
            skip_seen();
        }
        decltype(auto) operator*() const { return *current_; }
        Iterator& operator++() {
            ++current_;
            skip_seen();
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const {
            return current_ == std::ranges::end(parent_->base_);
        }

      private:
        void skip_seen() {
            while (current_ != std::ranges::end(parent_->base_)) {
                if (parent_->seen_.insert(std::invoke(parent_->key_, *current_)).second) return;
                ++current_;
            }
        }
        UniqueView* parent_ = nullptr;
        std::ranges::iterator_t<V> current_{};
    };

    Iterator begin() { return Iterator(this, std::ranges::begin(base_)); }
    std::default_sentinel_t end() { return {}; }

  private:
    using KeyValue = std::remove_cvref_t<std::invoke_result_t<Key&, std::ranges::range_reference_t<V>>>;
    V base_;
    Key key_;
    std::set<KeyValue> seen_;
};

template <std::ranges::viewable_range R, class Key = std::identity>
auto generate_unique(R&& source, Key key = {}) {
    return UniqueView<std::views::all_t<R>, Key>(std::views::all(std::forward<R>(source)), std::move(key));
}

// Each key with the elements that have it, made by sorting by key and grouping neighbours.
template <std::ranges::input_range R, class GetKey>
auto group_by_helper(R&& data, GetKey get_key) {
    using Value = std::ranges::range_value_t<R>;
    using Key = std::remove_cvref_t<std::invoke_result_t<GetKey&, const Value&>>;
    std::map<Key, std::vector<Value>> groups;
    for (auto&& item : data) groups[std::invoke(get_key, item)].push_back(item);
    return groups;
}

}  // namespace drovanel
