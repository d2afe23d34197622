#pragma once
// Shell-to-page events. emit() may be called from any thread; the UI thread
// takes the pending events as one batch, in the order they were emitted.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vekko {

class EventChannel {
  public:
    // `wake` is called (from the emitting thread) when the first event of a
    // new batch arrives; it must post a drain to the UI thread.
    explicit EventChannel(std::function<void()> wake) : wake_(std::move(wake)) {}

    // Ordered, so payload keys reach the page in the order they were set.
    void emit(std::string_view event, const nlohmann::ordered_json& payload);

    // JSON array text of {"event","payload"} records, or "" when nothing is pending.
    std::string takeBatch();

  private:
    std::function<void()> wake_;
    std::mutex mutex_;
    std::vector<nlohmann::ordered_json> pending_;
};

}  // namespace vekko
