#include "core/models/model.hpp"

#include <cctype>

namespace drovanel {

std::string to_camel_case(std::string_view snake) {
    std::string camel;
    camel.reserve(snake.size());
    bool is_upper_next = false;
    for (char c : snake) {
        if (c == '_' && !camel.empty()) {
            is_upper_next = true;
            continue;
        }
        camel += is_upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        is_upper_next = false;
    }
    return camel;
}

}  // namespace drovanel
