#pragma once

// Values kept exactly as their text: a URL and a decimal number. Both are checked when made, so a
// held value is always well formed; neither is normalised (a decimal keeps its trailing zeros, as
// "1.10" and "1.1" are different amounts of precision).

#include <string>
#include <string_view>

namespace drovanel {

// An absolute URL: a scheme ("https", "git+ssh", ...), ":" and the rest, with no blank or control
// character anywhere.
class Url {
  public:
    // ValueError when the text is not such a URL.
    static Url parse(std::string_view text);

    const std::string& text() const { return text_; }
    // The part before the first ":".
    std::string_view scheme() const;
    bool operator==(const Url&) const = default;

  private:
    explicit Url(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// A decimal number: [sign] digits [. digits] [e|E [sign] digits] (digits on at least one side of
// the point), or [sign] "Infinity" / "Inf", or [sign] "NaN" / "sNaN".
class Decimal {
  public:
    // ValueError when the text is not such a number.
    static Decimal parse(std::string_view text);

    const std::string& text() const { return text_; }
    bool operator==(const Decimal&) const = default;

  private:
    explicit Decimal(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace drovanel
