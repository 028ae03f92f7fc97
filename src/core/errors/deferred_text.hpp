#pragma once

// A text that is either in hand or worked out the first time it is read, then kept.
//
//   DeferredText text = "in hand";
//   auto later = DeferredText::deferred([stack] { return stack.format(); });
//   later.str();        // works it out (once, whichever thread reads first) and keeps it
//
// Stacks become text this way: resolving one reads the program's debug information, which costs
// far more than capturing it, and most logged stacks are never read. Copies share the one
// working-out, so a record copied to several sinks resolves its stack at most once.
//
// It reads like a std::string (conversions, comparisons, the common read-only members).

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace drovanel {

class DeferredText {
  public:
    DeferredText() = default;
    DeferredText(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit on purpose
    DeferredText(std::string_view text) : text_(text) {}        // NOLINT: implicit on purpose
    DeferredText(const char* text) : text_(text) {}             // NOLINT: implicit on purpose

    // A text `make` works out when it is first read. `make` gives at least one character, so that
    // `empty()` answers without working it out; its failure becomes the text.
    static DeferredText deferred(std::function<std::string()> make);

    // The text, worked out now if it was still to be. Never throws but for memory.
    const std::string& str() const;
    operator const std::string&() const { return str(); }  // NOLINT: implicit on purpose
    operator std::string_view() const { return str(); }    // NOLINT: implicit on purpose

    // Made by `deferred`, whether or not worked out yet.
    bool is_deferred() const { return pending_ != nullptr; }
    bool empty() const { return !pending_ && text_.empty(); }

    // Replaces the text with one in hand, keeping the buffer (records are reused).
    void assign(std::string_view text) {
        pending_.reset();
        text_.assign(text);
    }
    std::size_t capacity() const { return text_.capacity(); }

    std::size_t size() const { return str().size(); }
    std::size_t length() const { return str().size(); }
    const char* data() const { return str().data(); }
    const char* c_str() const { return str().c_str(); }
    auto begin() const { return str().begin(); }
    auto end() const { return str().end(); }
    char operator[](std::size_t i) const { return str()[i]; }
    template <class... A>
    std::size_t find(A&&... args) const {
        return str().find(std::forward<A>(args)...);
    }
    template <class... A>
    std::size_t rfind(A&&... args) const {
        return str().rfind(std::forward<A>(args)...);
    }
    template <class A>
    bool starts_with(A&& prefix) const {
        return str().starts_with(std::forward<A>(prefix));
    }
    template <class A>
    bool ends_with(A&& suffix) const {
        return str().ends_with(std::forward<A>(suffix));
    }
    std::string substr(std::size_t at = 0, std::size_t count = std::string::npos) const {
        return str().substr(at, count);
    }

    template <class T>
    requires std::is_convertible_v<const T&, std::string_view>
    friend bool operator==(const DeferredText& a, const T& b) {
        return std::string_view(a.str()) == std::string_view(b);
    }
    friend std::ostream& operator<<(std::ostream& out, const DeferredText& text);

  private:
    struct Pending;

    std::string text_;                  // when in hand
    std::shared_ptr<Pending> pending_;  // when deferred
};

}  // namespace drovanel

template <>
struct fmt::formatter<drovanel::DeferredText> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const drovanel::DeferredText& text, Context& context) const {
        return fmt::formatter<std::string_view>::format(std::string_view(text.str()), context);
    }
};
