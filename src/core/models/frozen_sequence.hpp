#pragma once

// An immutable sequence: the frozen form of a list. Copies share one read-only vector.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/errors/errors.hpp"
#include "core/models/frozen_support.hpp"

namespace drovanel {

template <class T>
class FrozenSequence {
  public:
    using value_type = T;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = const_iterator;

    FrozenSequence() = default;
    FrozenSequence(std::initializer_list<T> items) : FrozenSequence(std::vector<T>(items)) {}
    explicit FrozenSequence(std::vector<T> items)
        : items_(items.empty() ? nullptr : std::make_shared<const std::vector<T>>(std::move(items))) {}
    // The own type is ruled out before input_range is asked: clang 14 would otherwise look into
    // the elements while the element type may still be incomplete (FrozenJSON).
    template <class R>
    requires(!std::is_same_v<std::remove_cvref_t<R>, FrozenSequence> && std::ranges::input_range<R> &&
             !std::is_same_v<std::remove_cvref_t<R>, std::vector<T>> &&
             std::is_constructible_v<T, std::ranges::range_reference_t<R>>) explicit FrozenSequence(R&& range)
        : FrozenSequence(std::vector<T>(std::ranges::begin(range), std::ranges::end(range))) {}

    std::size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    const_iterator begin() const { return items().begin(); }
    const_iterator end() const { return items().end(); }

    const T& operator[](std::size_t index) const { return at(index); }
    const T& at(std::size_t index) const {
        if (index >= size()) throw Error("tuple index out of range");
        return items()[index];
    }

    friend bool operator==(const FrozenSequence& a, const FrozenSequence& b) {
        return a.items_ == b.items_ || a.items() == b.items();
    }

    std::size_t hash() const requires frozen_detail::Hashable<T> {
        std::size_t seed = frozen_detail::mix_hash(size());
        for (const T& item : items()) seed = frozen_detail::combine_hash(seed, std::hash<T>{}(item));
        return seed;
    }

  private:
    const std::vector<T>& items() const {
        static const std::vector<T> kNoItems;
        return items_ ? *items_ : kNoItems;
    }

    std::shared_ptr<const std::vector<T>> items_;
};

}  // namespace drovanel

template <class T>
requires drovanel::frozen_detail::Hashable<T>
struct std::hash<drovanel::FrozenSequence<T>> {
    std::size_t operator()(const drovanel::FrozenSequence<T>& sequence) const { return sequence.hash(); }
};

// Written like a tuple: "(1, 'a')", "(1,)", "()".
template <class T>
struct fmt::formatter<drovanel::FrozenSequence<T>> {
    constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
    template <class FormatContext>
    auto format(const drovanel::FrozenSequence<T>& sequence, FormatContext& context) const {
        std::string text = "(";
        bool is_first = true;
        for (const T& item : sequence) {
            if (!is_first) text += ", ";
            is_first = false;
            drovanel::frozen_detail::append_repr(text, item);
        }
        if (sequence.size() == 1) text += ',';
        text += ')';
        return fmt::format_to(context.out(), "{}", text);
    }
};
