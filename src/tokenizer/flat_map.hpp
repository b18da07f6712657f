// Open-addressing hash maps for the vocabularies and merge tables: loading a
// large vocabulary does millions of look-ups, and these keep them cheap.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vt::tok {

// The length is mixed into the seed because the tail word is zero-padded: "a" and "a\0" give the
// same tail bytes and differ only in size. Copying through memcpy reads 8 bytes at a time without
// needing aligned data.
inline std::uint64_t hash_bytes(std::string_view s) {
  // FNV-1a over 8-byte words, then a final mix.
  std::uint64_t h = 0xcbf29ce484222325ull ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  std::uint64_t tail = 0;
  // This copies the 0 to 7 leftover bytes into a zeroed word; an 11-byte key, for example, runs
  // one loop step and then copies a 3-byte tail.
  if (s.size() > i) std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * 0x100000001b3ull;
  h ^= h >> 32;
  h *= 0x9e3779b97f4a7c15ull;
  h ^= h >> 29;
  return h;
}

// The maps index slots by the low bits (hash & mask), so this mixing spreads a key's high bits
// into them; for a merge key those high bits hold the left id.
inline std::uint64_t hash_u64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb3fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// Text to id; an insert of a present key replaces its id.
class StringIdMap {
 public:
  // cap is the smallest power of two that is at least 16 and at least 2n, so n keys fit with the
  // table at most half full. For n = 100 this gives 256, because 128 < 200. The table never
  // shrinks.
  void reserve(std::size_t n) {
    std::size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    if (cap > slots_.size()) rehash(cap);
  }
  std::size_t size() const { return size_; }

  void insert(std::string_view key, std::uint32_t id) {
    // The table grows before it would pass half full. This keeps empty slots, so every probe loop
    // ends, and the power-of-two size lets the mask replace a modulo.
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    std::uint64_t h = hash_bytes(key);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.len == kEmpty) {
        s.hash = h;
        // The key bytes are appended to arena_ and the slot keeps only their offset and length.
        // Replacing an id leaves the arena untouched.
        s.offset = static_cast<std::uint32_t>(arena_.size());
        s.len = static_cast<std::uint32_t>(key.size());
        s.id = id;
        arena_.append(key);
        ++size_;
        return;
      }
      // The stored hash is compared first, which skips most byte comparisons.
      if (s.hash == h && key_of(s) == key) {
        s.id = id;
        return;
      }
    }
  }

  // The returned pointer points into slots_ and stays valid only until an insert triggers a
  // rehash.
  const std::uint32_t* find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    std::uint64_t h = hash_bytes(key);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      // Nothing is ever deleted, so the first empty slot proves the key is absent, and no
      // tombstones are needed.
      if (s.len == kEmpty) return nullptr;
      if (s.hash == h && key_of(s) == key) return &s.id;
    }
  }

  // Entries are visited in slot order, which follows the hashes and not the order of insertion.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.len != kEmpty) f(key_of(s), s.id);
  }

 private:
  // A len of kEmpty marks an unused slot, so a stored key can never have this length.
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t offset = 0, len = kEmpty, id = 0, pad = 0;
  };
  std::string_view key_of(const Slot& s) const { return std::string_view(arena_).substr(s.offset, s.len); }
  // Entries are reinserted using their stored hashes, so no key bytes are hashed again, and arena_
  // stays as it is. cap must be a power of two.
  void rehash(std::size_t cap) {
    std::vector<Slot> old(cap);
    old.swap(slots_);
    std::size_t mask = cap - 1;
    for (const Slot& s : old) {
      if (s.len == kEmpty) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].len != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::string arena_;
  std::size_t size_ = 0;
};

// 64-bit key to a pair of 32-bit values; an insert of a present key
// replaces its value.
class U64Map {
 public:
  // In models.cpp these two values hold (rank, merged id) for BPE pairs and (child node, unused)
  // for the Unigram trie.
  struct Value {
    std::uint32_t a, b;
  };
  void reserve(std::size_t n) {
    std::size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    if (cap > slots_.size()) rehash(cap);
  }
  // The scheme matches StringIdMap, but a used flag marks empty slots because every 64-bit key, 0
  // included, is a valid key.
  void insert(std::uint64_t key, Value v) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash_u64(key) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = {key, v, true};
        ++size_;
        return;
      }
      if (s.key == key) {
        s.value = v;
        return;
      }
    }
  }
  const Value* find(std::uint64_t key) const {
    if (slots_.empty()) return nullptr;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash_u64(key) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    Value value{};
    bool used = false;
  };
  void rehash(std::size_t cap) {
    std::vector<Slot> old(cap);
    old.swap(slots_);
    std::size_t mask = cap - 1;
    for (const Slot& s : old) {
      if (!s.used) continue;
      std::size_t i = hash_u64(s.key) & mask;
      while (slots_[i].used) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace vt::tok
