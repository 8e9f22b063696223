// The block refill of mt.hpp written once for vectors of kLanes words:
// mt.hpp includes this file inside the namespace of each instruction set,
// with V, kLanes, below_bits and FAST_TARGET defined there. Integer
// operations only. No include guard: it is meant to be read more than once.

FAST_TARGET inline V load(const uint32_t* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

FAST_TARGET inline void store(uint32_t* p, V v) { __builtin_memcpy(p, &v, sizeof v); }

FAST_TARGET inline V twisted(V a, V b, V far) {
  const V y = (a & kUpper) | (b & kLower);
  return far ^ (y >> 1) ^ ((V{} - (y & 1U)) & kMatrix);
}

FAST_TARGET inline V tempered(V y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  return y ^ (y >> 18);
}

// Words i .. i + kLanes - 1 of the block (i a multiple of kLanes) and their
// acceptance bits.
FAST_TARGET inline void put(Block& b, int i, V y) {
  store(b.words + i, y);
  for (int c = 0; c < kClasses; ++c) {
    const uint32_t bits = below_bits(y, kThreshold[c]);
    __builtin_memcpy(b.accept[c] + i / 8, &bits, kLanes / 8);  // little-endian: the low bits first
  }
}

FAST_TARGET inline void fill(const uint32_t* s, Block& b) {
  for (int i = 0; i < kWords; i += kLanes) put(b, i, tempered(load(s + i)));
  // The next block's first words depend on this block's words alone.
  for (int i = 0; i < kAhead; i += kLanes) put(b, kWords + i, tempered(twisted(load(s + i), load(s + i + 1), load(s + i + kShift))));
}

// In place, as twist_block: each vector of new words reads only old words
// and new words made by an earlier vector, the far ones kWords - kShift back.
FAST_TARGET inline void step(uint32_t* s, Block& b) {
  constexpr int kNear = kWords - kShift;
  int i = 0;
  for (; i + kLanes <= kNear; i += kLanes) store(s + i, twisted(load(s + i), load(s + i + 1), load(s + i + kShift)));
  for (; i < kNear; ++i) s[i] = twist_word(s[i], s[i + 1], s[i + kShift]);
  for (; i + kLanes <= kWords - 1; i += kLanes) store(s + i, twisted(load(s + i), load(s + i + 1), load(s + i - kNear)));
  for (; i < kWords - 1; ++i) s[i] = twist_word(s[i], s[i + 1], s[i - kNear]);
  s[kWords - 1] = twist_word(s[kWords - 1], s[0], s[kShift - 1]);
  fill(s, b);
}
