// A Mersenne Twister that continues the stream of the interpreter's random
// generator word for word, and the integer draws of random.Random built on
// it, with the same rejection loops so that the same words are consumed.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fast {

// _randbelow(n) with k = n.bit_length() takes getrandbits(k) = w >> (32 - k)
// until it is below n, that is it accepts a word w exactly when
// w < n << (32 - k). The ladder's draws use four such thresholds.
enum class Accept : int {
  half,            // n = 1, 2, 4
  three_quarters,  // n = 3, 6
  five_eighths,    // n = 5
  spin,            // n = 37
  count
};
inline constexpr uint32_t kThreshold[] = {0x80000000U, 0xc0000000U, 0xa0000000U, 0x94000000U};

// The generator's step from one block of 624 state words to the next, in
// place, and the tempering that turns state words into output words.
inline void twist_block(uint32_t* state) {
  constexpr int kWords = 624, kShift = 397;
  constexpr uint32_t kMatrix = 0x9908b0dfU, kUpper = 0x80000000U, kLower = 0x7fffffffU;
  auto twist = [](uint32_t a, uint32_t b, uint32_t far) {
    const uint32_t y = (a & kUpper) | (b & kLower);
    return far ^ (y >> 1) ^ ((y & 1U) ? kMatrix : 0U);
  };
  int kk = 0;
  for (; kk < kWords - kShift; ++kk) state[kk] = twist(state[kk], state[kk + 1], state[kk + kShift]);
  for (; kk < kWords - 1; ++kk) state[kk] = twist(state[kk], state[kk + 1], state[kk + kShift - kWords]);
  state[kWords - 1] = twist(state[kWords - 1], state[0], state[kShift - 1]);
}

inline void temper_words(const uint32_t* __restrict state, uint32_t* __restrict out) {
  for (int i = 0; i < 624; ++i) {
    uint32_t y = state[i];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    out[i] = y;
  }
}

class Mt19937 {
 public:
  static constexpr int kWords = 624;
  // Bytes of one acceptance mask: a bit per word, then zero bytes so that a
  // 64-bit read from any position up to kWords stays inside the array.
  static constexpr int kMaskBytes = kWords / 8 + 8;

  // The state words and the index as the generator's getstate() reports them;
  // the index is in 0..624 (624: the block is used up). After writing them,
  // call loaded().
  uint32_t state[kWords];
  int index = kWords;

  // Tempers the current block; the draws read the tempered copy.
  void loaded() { temper_block(); }

  uint32_t next() {
    if (index >= kWords) refill();
    return out_[index++];
  }

  // getrandbits(k) for 1 <= k <= 32: the top k bits of one word.
  uint32_t bits(int k) { return next() >> (32 - k); }

  // _randbelow(n) for n >= 1: k = n.bit_length(), getrandbits(k) until < n.
  uint32_t below(uint32_t n) {
    const int shift = __builtin_clz(n);  // 32 - k
    for (;;) {
      const uint32_t r = next() >> shift;
      if (r < n) return r;
    }
  }

  // The tempered words of the current block; entries from kWords on are
  // padding whose values mean nothing.
  const uint32_t* words() const { return out_; }

  // Bit i (byte i / 8, bit i % 8) tells whether word i of the block is
  // accepted at threshold c; bits beyond the block are 0.
  const uint8_t* accepted(Accept c) const { return accept_[static_cast<int>(c)]; }

  // Position in the endless stream of words: refills * 624 + index. The
  // difference of two readings is the number of words drawn in between.
  uint64_t position() const { return refills_ * kWords + static_cast<uint64_t>(index); }

 private:
  uint32_t out_[kWords + 8] = {};  // the tempered words of the current block
  uint8_t accept_[static_cast<int>(Accept::count)][kMaskBytes] = {};
  uint64_t refills_ = 0;

  void temper_block() {
    temper_words(state, out_);
    build_masks();
  }

  void build_masks() {
    constexpr int kClasses = static_cast<int>(Accept::count);
#if defined(__SSE2__)
    // Sixteen words at a time. The thresholds have no bits below the top
    // eight, so the words' top bytes decide: packed into one vector, compared
    // as signed bytes after flipping their top bits, the signs gathered. The
    // first threshold is the top bit itself.
    static_assert(kThreshold[0] == 0x80000000U);
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    __m128i limit[kClasses];
    for (int c = 1; c < kClasses; ++c) limit[c] = _mm_set1_epi8(static_cast<char>((kThreshold[c] >> 24) ^ 0x80));
    for (int i = 0; i < kWords; i += 16) {
      __m128i top[4];
      for (int q = 0; q < 4; ++q)
        top[q] = _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(out_ + i + 4 * q)), 24);
      const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(top[0], top[1]), _mm_packs_epi32(top[2], top[3]));
      store_bits(accept_[0] + i / 8, ~_mm_movemask_epi8(bytes));
      const __m128i flipped = _mm_xor_si128(bytes, flip);
      for (int c = 1; c < kClasses; ++c) store_bits(accept_[c] + i / 8, _mm_movemask_epi8(_mm_cmpgt_epi8(limit[c], flipped)));
    }
#else
    for (int c = 0; c < kClasses; ++c) {
      for (int b = 0; b < kWords / 8; ++b) {
        unsigned byte = 0;
        for (int j = 0; j < 8; ++j) byte |= static_cast<unsigned>(out_[8 * b + j] < kThreshold[c]) << j;
        accept_[c][b] = static_cast<uint8_t>(byte);
      }
    }
#endif
  }

  static void store_bits(uint8_t* to, int bits) {
    to[0] = static_cast<uint8_t>(bits);
    to[1] = static_cast<uint8_t>(bits >> 8);
  }

  void refill() {
    twist_block(state);
    temper_block();
    // index is 624 here, so the position does not jump.
    refills_ += 1;
    index = 0;
  }
};

// The acceptance bits of a mask from position p on (p <= kWords), bit 0 for
// word p: at least 57 of them are those of real positions or zero padding.
inline uint64_t accept_bits(const uint8_t* mask, int p) {
  uint64_t m;
  std::memcpy(&m, mask + (p >> 3), sizeof m);
  if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
  return m >> (p & 7);
}

}  // namespace fast
