// A set of string views for the key sets a poll builds once and drops: open addressing in
// one array, so that a list of thousands of orders costs no allocation per key.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace tavrix::poll::internal {

// The viewed strings must stay in place while the set is used.
class KeySet {
 public:
  explicit KeySet(size_t expected) : slots_(std::bit_ceil(std::max<size_t>(16, expected * 2))) {}

  // Adds `key`; false when it was there already.
  bool insert(std::string_view key) {
    const uint64_t h = std::hash<std::string_view>{}(key);
    Slot& s = find(key, h);
    if (s.Used) return false;
    s = Slot{key, h, true};
    if (++size_ * 2 > slots_.size()) grow();
    return true;
  }
  bool contains(std::string_view key) const {
    return const_cast<KeySet*>(this)->find(key, std::hash<std::string_view>{}(key)).Used;
  }
  size_t size() const { return size_; }

 private:
  struct Slot {
    std::string_view Key;
    uint64_t Hash = 0;
    bool Used = false;
  };

  // The slot holding `key`, or the free slot where it would go.
  Slot& find(std::string_view key, uint64_t h) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.Used || (s.Hash == h && s.Key == key)) return s;
    }
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (!s.Used) continue;
      size_t i = s.Hash & mask;
      while (slots_[i].Used) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace tavrix::poll::internal
