// Open-addressing hash tables keyed by text, for the curated lookups that run once per
// label suffix of every list entry: one probe sequence over a flat slot array, hash
// fragments compared before any text, no allocation per lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

[[nodiscard]] inline std::uint64_t hashText(std::string_view text) {
    return std::hash<std::string_view>{}(text);
}

// Finds the position of a text among texts stored elsewhere, by index. `keyAt(i)` gives
// the text at index i. Not thread-safe for writes; concurrent reads are fine.
class TextSlots {
  public:
    explicit TextSlots(std::size_t expected = 0) { rebuild(expected); }

    // The index stored for `key`, or nothing.
    template <class KeyAt>
    [[nodiscard]] std::optional<std::uint32_t> find(std::string_view key, std::uint64_t hash,
                                                    const KeyAt& keyAt) const {
        const auto fragment = static_cast<std::uint32_t>(hash);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.index == 0) return std::nullopt;
            if (slot.hash == fragment && keyAt(slot.index - 1) == key) return slot.index - 1;
        }
    }

    // Records index `index` under `hash` (the caller has checked it is new). Grows at
    // half full; `hashAt(i)` gives the hash of index i for the move.
    template <class HashAt>
    void insert(std::uint64_t hash, std::uint32_t index, const HashAt& hashAt) {
        if ((count_ + 1) * 2 > slots_.size()) {
            const std::size_t count = count_;
            rebuild(slots_.size());
            for (std::uint32_t i = 0; i < count; ++i) place(hashAt(i), i);
        }
        place(hash, index);
    }

  private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t index = 0;  // stored index + 1; 0 is empty
    };

    void rebuild(std::size_t atLeast) {
        std::size_t size = 16;
        while (size < atLeast * 2) size *= 2;
        slots_.assign(size, Slot{});
        mask_ = size - 1;
        count_ = 0;
    }
    void place(std::uint64_t hash, std::uint32_t index) {
        std::size_t i = hash & mask_;
        while (slots_[i].index != 0) i = (i + 1) & mask_;
        slots_[i] = Slot{static_cast<std::uint32_t>(hash), index + 1};
        ++count_;
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

// Texts in the order first added, each once.
class OrderedTextSet {
  public:
    void reserve(std::size_t n) { texts_.reserve(n); }
    void add(std::string_view text) {
        const std::uint64_t hash = hashText(text);
        if (slots_.find(text, hash,
                        [this](std::uint32_t i) -> std::string_view { return texts_[i]; })) {
            return;
        }
        texts_.emplace_back(text);
        hashes_.push_back(hash);
        slots_.insert(hash, static_cast<std::uint32_t>(texts_.size() - 1),
                      [this](std::uint32_t i) { return hashes_[i]; });
    }
    [[nodiscard]] std::vector<std::string> take() { return std::move(texts_); }

  private:
    std::vector<std::string> texts_;
    std::vector<std::uint64_t> hashes_;
    TextSlots slots_;
};

}  // namespace kova
