/*
 * Gathers events under a mutex and hands them over as one JSON array, swapped out so that encoding
 * runs unlocked.
 */
#include "event_channel.h"

namespace vekko {

void EventChannel::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        first = pending_.empty();
        pending_.push_back({{"event", event}, {"payload", payload}});
    }
    // Called after the lock is released, so a wake that drains at once cannot deadlock.
    if (first && wake_) wake_();
}

std::string EventChannel::takeBatch() {
    std::vector<nlohmann::ordered_json> batch;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        batch.swap(pending_);
    }
    if (batch.empty()) return {};
    // Invalid UTF-8 becomes U+FFFD; by default dump() would throw.
    return nlohmann::ordered_json(std::move(batch))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vekko
