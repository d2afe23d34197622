// The staging of byte arguments, driven by any sequence of opens, slices and
// takes, against a model that remembers every byte written and where.
//
// Properties: ids count up from 1; a slice is refused exactly when it starts
// past the end or on a byte already written; a slice's room ends at the next
// slice or the end; at most four stagings wait, the oldest dropped first; and
// a take hands over exactly the bytes written, only once every byte was
// written once.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "lib/command_table.h"

namespace {

using vekko::StagedBytes;
using vekko::fuzz::expect;

struct Model {
    std::vector<std::optional<std::uint8_t>> bytes;  // empty where nothing was written yet
};

// The byte a slice writes at `at`: differs by staging and place, so a misplaced
// or doubled write shows in what a take hands over.
std::uint8_t pattern(std::uint64_t id, std::size_t at) {
    return static_cast<std::uint8_t>(id * 31 + at * 7 + 1);
}

class Run {
  public:
    explicit Run(vekko::fuzz::InputReader& input) : input_(input) {}

    void step() {
        switch (input_.byte() % 3) {
            case 0:
                open();
                break;
            case 1:
                append();
                break;
            default:
                take();
                break;
        }
    }

  private:
    vekko::fuzz::InputReader& input_;
    StagedBytes staged_;
    std::map<std::uint64_t, Model> models_;
    std::uint64_t nextId_ = 1;

    void open() {
        const std::uint64_t size = pickSize();
        const auto opened = staged_.open(size);
        if (size > StagedBytes::kMaxSize) {
            expect(std::holds_alternative<std::string>(opened), "oversized stagings refused");
            return;
        }
        expect(std::holds_alternative<std::uint64_t>(opened), "small stagings open");
        expect(std::get<std::uint64_t>(opened) == nextId_, "ids count up from 1");
        while (models_.size() >= StagedBytes::kMaxPending) models_.erase(models_.begin());
        models_[nextId_++].bytes.resize(size);
    }

    // Small sizes mostly; now and then one over the cap, which allocates nothing.
    std::uint64_t pickSize() {
        const std::uint8_t choice = input_.byte();
        if (choice < 250) return choice % 64;
        if (choice < 255) return StagedBytes::kMaxSize + 1 + input_.byte();
        return UINT64_MAX;
    }

    // An id of a waiting staging mostly, else one never opened or already gone.
    std::uint64_t pickId() {
        const std::uint8_t choice = input_.byte();
        if (models_.empty() || choice >= 240) return choice % 8;
        auto it = models_.begin();
        std::advance(it, choice % models_.size());
        return it->first;
    }

    void append() {
        const std::uint64_t id = pickId();
        const std::uint64_t offset = input_.byte() % 72;
        const std::uint8_t mode = input_.byte();
        std::size_t offered = 0;
        bool called = false;
        auto fill = [&](std::span<std::uint8_t> room) -> std::variant<std::size_t, std::string> {
            called = true;
            offered = room.size();
            if (mode >= 250) return std::string("the body broke off");
            const std::size_t count = std::min<std::size_t>(mode, room.size());
            for (std::size_t i = 0; i < count; ++i) {
                room[i] = pattern(id, static_cast<std::size_t>(offset) + i);
            }
            return count;
        };
        const auto refused = staged_.append(id, offset, fill);

        const auto model = models_.find(id);
        if (model == models_.end()) {
            expect(refused.has_value() && !called, "no slice for an unknown staging");
            return;
        }
        auto& bytes = model->second.bytes;
        if (offset > bytes.size() || (offset < bytes.size() && bytes[offset].has_value())) {
            expect(refused.has_value() && !called, "a slice past the end or on written bytes");
            return;
        }
        expect(called, "an acceptable slice is read");
        std::size_t room = 0;
        while (offset + room < bytes.size() && !bytes[offset + room]) ++room;
        expect(offered == room, "the room ends at the next slice or the end");
        expect(refused.has_value() == (mode >= 250), "only the body's own failure refuses");
        if (refused) return;
        for (std::size_t i = 0; i < std::min<std::size_t>(mode, room); ++i) {
            bytes[offset + i] = pattern(id, static_cast<std::size_t>(offset) + i);
        }
    }

    void take() {
        const std::uint64_t id = pickId();
        const auto taken = staged_.take(id);
        const auto model = models_.find(id);
        if (model == models_.end()) {
            expect(std::holds_alternative<std::string>(taken), "nothing under an unknown id");
            return;
        }
        const auto bytes = std::move(model->second.bytes);
        models_.erase(model);
        const bool full = std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b; });
        expect(std::holds_alternative<std::vector<std::uint8_t>>(taken) == full,
               "handed over exactly when every byte was written");
        if (!full) return;
        const auto& got = std::get<std::vector<std::uint8_t>>(taken);
        expect(got.size() == bytes.size(), "the size that was opened");
        for (std::size_t i = 0; i < got.size(); ++i) {
            expect(got[i] == *bytes[i], "each byte where its slice put it");
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vekko::fuzz::InputReader input(data, size);
    Run run(input);
    while (!input.done()) run.step();
    return 0;
}
