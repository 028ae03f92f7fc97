#include "core/processes/output_head_and_tail.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace drovanel {

namespace {

bool is_continuation_byte(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

// The offset at or after `offset` where a character starts.
std::size_t next_character_start(std::string_view text, std::size_t offset) {
    while (offset < text.size() && is_continuation_byte(text[offset])) ++offset;
    return offset;
}

}  // namespace

void OutputHeadAndTail::add(std::string_view text) {
    if (head_.size() < kept_bytes_ && tail_.empty()) {
        std::size_t room = std::min(kept_bytes_ - head_.size(), text.size());
        // Back to a character start: the rest goes to the tail.
        while (room > 0 && room < text.size() && is_continuation_byte(text[room])) --room;
        head_.append(text.substr(0, room));
        text.remove_prefix(room);
        if (text.empty()) return;
    }
    if (text.size() > kept_bytes_) {
        const std::size_t cut = next_character_start(text, text.size() - kept_bytes_);
        dropped_bytes_ += tail_.size() + cut;
        tail_.assign(text.substr(cut));
        return;
    }
    tail_.append(text);
    if (tail_.size() > 2 * kept_bytes_) {
        const std::size_t cut = next_character_start(tail_, tail_.size() - kept_bytes_);
        dropped_bytes_ += cut;
        tail_.erase(0, cut);
    }
}

std::string OutputHeadAndTail::text() const {
    if (dropped_bytes_ == 0) return head_ + tail_;
    const std::string_view shown = std::string_view(tail_).substr(
        next_character_start(tail_, tail_.size() - std::min(tail_.size(), kept_bytes_)));
    return fmt::format("{}\n... {} BYTES OF STREAMED OUTPUT NOT KEPT ...\n{}", head_,
                       dropped_bytes_ + tail_.size() - shown.size(), shown);
}

}  // namespace drovanel
