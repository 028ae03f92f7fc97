#include "core/errors/deferred_text.hpp"

#include <exception>
#include <mutex>
#include <ostream>

namespace drovanel {

struct DeferredText::Pending {
    std::once_flag once;
    std::function<std::string()> make;
    std::string text;
};

DeferredText DeferredText::deferred(std::function<std::string()> make) {
    DeferredText text;
    text.pending_ = std::make_shared<Pending>();
    text.pending_->make = std::move(make);
    return text;
}

const std::string& DeferredText::str() const {
    if (!pending_) return text_;
    auto& pending = *pending_;
    std::call_once(pending.once, [&pending] {
        try {
            pending.text = pending.make();
        } catch (const std::exception& e) {
            pending.text = std::string("[text not available: ") + e.what() + "]";
        } catch (...) {
            pending.text = "[text not available]";
        }
        pending.make = nullptr;  // what it held (stacks, texts) is no longer needed
    });
    return pending.text;
}

std::ostream& operator<<(std::ostream& out, const DeferredText& text) {
    return out << text.str();
}

}  // namespace drovanel
