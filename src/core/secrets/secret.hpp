#pragma once

// A credential held in memory. Every text form (fmt, streams, JSON written without
// `is_secret_revealed`) is the mask; only `unwrap()` gives the value, and code calls it only where the
// value leaves the process (an environment variable of a process, the credentials file, an outside API).

#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/models/json_fwd.hpp"

namespace drovanel {

inline constexpr std::string_view kSecretMask = "[redacted]";

class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) {}

    const std::string& unwrap() const { return value_; }
    bool operator==(const Secret&) const = default;

  private:
    std::string value_;
};

inline std::ostream& operator<<(std::ostream& stream, const Secret&) {
    return stream << kSecretMask;
}

namespace json {

template <>
struct Traits<Secret> {
    static Json dump(const Secret& value, const DumpOptions& options);
    static void write(TextWriter& out, const Secret& value, const DumpOptions& options);
    static Secret load(const Json& json, LoadContext& context);
};

}  // namespace json
}  // namespace drovanel

template <>
struct fmt::formatter<drovanel::Secret> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const drovanel::Secret&, FormatContext& context) const {
        return fmt::formatter<std::string_view>::format(drovanel::kSecretMask, context);
    }
};
