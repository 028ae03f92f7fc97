#pragma once

// The text form of a record in log lines and error texts: its compact JSON, so that secrets show
// as their mask and nothing is written that the JSON form would not write.
//
//   log::info("Saved {}", settings);   // Saved {"api_key":"[redacted]","port":5050}

#include <string_view>

#include <fmt/format.h>

#include "core/models/json.hpp"

template <drovanel::Record T>
struct fmt::formatter<T, char> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const T& value, FormatContext& context) const {
        return fmt::formatter<std::string_view>::format(drovanel::model_dump_json(value), context);
    }
};
