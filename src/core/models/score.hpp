#pragma once

// A number between 0.0 and 1.0 inclusive; JSON form: a plain number.

#include <fmt/format.h>

#include "core/errors/errors.hpp"
#include "core/models/json_fwd.hpp"

namespace drovanel {

class NormalizedScore {
  public:
    NormalizedScore() = default;
    // ValueError "Score must be between 0.0 and 1.0" outside the range (NaN included).
    explicit NormalizedScore(double value) : value_(value) {
        if (!(value >= 0.0 && value <= 1.0)) throw ValueError("Score must be between 0.0 and 1.0");
    }
    double value() const { return value_; }
    auto operator<=>(const NormalizedScore&) const = default;

  private:
    double value_ = 0.0;
};

// A score that names a probability.
class Probability : public NormalizedScore {
  public:
    using NormalizedScore::NormalizedScore;
};

namespace json {

template <class T>
struct Traits<T, std::enable_if_t<std::is_base_of_v<NormalizedScore, T>>> {
    static leaf::JsonOf<T> dump(const T& value, const DumpOptions&) { return leaf::number(value.value()); }
    static void write(TextWriter& out, const T& value, const DumpOptions&) {
        leaf::write_number(out, value.value());
    }
    static T load(const Json& json, LoadContext& context) {
        const double value = leaf::load_number(json, context);
        if (!(value >= 0.0 && value <= 1.0)) context.fail("Score must be between 0.0 and 1.0");
        return T(value);
    }
};

}  // namespace json
}  // namespace drovanel
