#pragma once
// What every fuzz target uses to report a broken property: a message on
// standard error, then abort(), which libFuzzer records as a crash with the
// input that caused it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vekko::fuzz {

inline void expect(bool holds, std::string_view what, std::string_view detail = {}) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) {
        std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    }
    std::abort();
}

// Takes bytes off the front of a fuzz input; past its end every read yields 0.
class InputReader {
  public:
    InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    [[nodiscard]] bool done() const { return at_ >= size_; }
    [[nodiscard]] std::size_t left() const { return done() ? 0 : size_ - at_; }

    std::uint8_t byte() { return done() ? 0 : data_[at_++]; }

    // Up to `count` bytes, fewer at the end of the input.
    std::string_view bytes(std::size_t count) {
        const std::size_t taken = count < left() ? count : left();
        const std::string_view view(reinterpret_cast<const char*>(data_ + at_), taken);
        at_ += taken;
        return view;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace vekko::fuzz
