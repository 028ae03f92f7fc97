#include "core/ids/external_ids.hpp"

#include <ostream>

#include "core/errors/errors.hpp"

namespace drovanel {

NonEmptyStr::NonEmptyStr(std::string text) : text_(std::move(text)) {
    if (text_.empty()) throw ValueError("NonEmptyStr cannot be empty");
}

std::ostream& operator<<(std::ostream& stream, const NonEmptyStr& text) {
    return stream << text.str();
}

}  // namespace drovanel
