// A Mersenne Twister that continues the stream of the interpreter's random
// generator word for word, and the integer draws of random.Random built on
// it, with the same rejection loops so that the same words are consumed.
//
// Words are made a block of 624 at a time, tempered, with a bit mask per
// acceptance threshold, and with the first words of the next block kept
// ready, so that draws read across a block's end from the masks. The refill
// has a portable form and wider ones chosen when the processor runs them;
// all give the same words and masks.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#define FAST_WIDE_KERNELS 1
// The features the session loop is built with beside each wide refill (the
// x86-64-v3 set): a wide refill is chosen only where the processor has all
// of them (see usable_kernels). Not AVX-512, even beside its refill: in the
// loop's scalar code it makes slower code, as a whole -march=native build
// shows on an AVX-512 processor.
#define FAST_LOOP_TARGET __attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt,fma,f16c,movbe")))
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
inline constexpr int kClasses = static_cast<int>(Accept::count);

inline constexpr int kWords = 624, kShift = 397;
inline constexpr uint32_t kMatrix = 0x9908b0dfU, kUpper = 0x80000000U, kLower = 0x7fffffffU;
// Words of the next block kept ready behind the current one.
inline constexpr int kAhead = 64;
inline constexpr int kSpan = kWords + kAhead;
// Bytes of one acceptance mask: a bit per word of the span, then zero bytes
// so that a 64-bit read from any position up to kSpan stays inside.
inline constexpr int kMaskBytes = kSpan / 8 + 8;

// The tempered words of a block and the first kAhead of the next, and bit i
// (byte i / 8, bit i % 8) of accept[c] telling whether word i is accepted
// at threshold c; bits beyond the span are 0.
struct Block {
  uint32_t words[kSpan];
  uint8_t accept[kClasses][kMaskBytes];
};

inline uint32_t twist_word(uint32_t a, uint32_t b, uint32_t far) {
  const uint32_t y = (a & kUpper) | (b & kLower);
  return far ^ (y >> 1) ^ ((y & 1U) ? kMatrix : 0U);
}

// The generator's step from one block of 624 state words to the next, in
// place, and the tempering that turns state words into output words.
inline void twist_block(uint32_t* state) {
  int kk = 0;
  for (; kk < kWords - kShift; ++kk) state[kk] = twist_word(state[kk], state[kk + 1], state[kk + kShift]);
  for (; kk < kWords - 1; ++kk) state[kk] = twist_word(state[kk], state[kk + 1], state[kk + kShift - kWords]);
  state[kWords - 1] = twist_word(state[kWords - 1], state[0], state[kShift - 1]);
}

inline uint32_t temper(uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  return y ^ (y >> 18);
}

inline void temper_words(const uint32_t* __restrict state, uint32_t* __restrict out) {
  for (int i = 0; i < kWords; ++i) out[i] = temper(state[i]);
}

// A way of making blocks: fill tempers the state's block and the first
// words of the next, with their masks; step twists the state to the next
// block first.
struct Kernels {
  const char* name;
  void (*fill)(const uint32_t* state, Block& b);
  void (*step)(uint32_t* state, Block& b);
};

namespace portable {

inline void build_masks(Block& b) {
#if defined(__SSE2__)
  // Sixteen words at a time. The thresholds have no bits below the top
  // eight, so the words' top bytes decide: packed into one vector, compared
  // as signed bytes after flipping their top bits, the signs gathered. The
  // first threshold is the top bit itself.
  static_assert(kThreshold[0] == 0x80000000U && kSpan % 16 == 0);
  auto store_bits = [](uint8_t* to, int bits) {
    to[0] = static_cast<uint8_t>(bits);
    to[1] = static_cast<uint8_t>(bits >> 8);
  };
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  __m128i limit[kClasses];
  for (int c = 1; c < kClasses; ++c) limit[c] = _mm_set1_epi8(static_cast<char>((kThreshold[c] >> 24) ^ 0x80));
  for (int i = 0; i < kSpan; i += 16) {
    __m128i top[4];
    for (int q = 0; q < 4; ++q)
      top[q] = _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.words + i + 4 * q)), 24);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(top[0], top[1]), _mm_packs_epi32(top[2], top[3]));
    store_bits(b.accept[0] + i / 8, ~_mm_movemask_epi8(bytes));
    const __m128i flipped = _mm_xor_si128(bytes, flip);
    for (int c = 1; c < kClasses; ++c) store_bits(b.accept[c] + i / 8, _mm_movemask_epi8(_mm_cmpgt_epi8(limit[c], flipped)));
  }
#else
  for (int c = 0; c < kClasses; ++c) {
    for (int i = 0; i < kSpan / 8; ++i) {
      unsigned byte = 0;
      for (int j = 0; j < 8; ++j) byte |= static_cast<unsigned>(b.words[8 * i + j] < kThreshold[c]) << j;
      b.accept[c][i] = static_cast<uint8_t>(byte);
    }
  }
#endif
}

inline void fill(const uint32_t* s, Block& b) {
  temper_words(s, b.words);
  // The next block's first words depend on this block's words alone.
  for (int i = 0; i < kAhead; ++i) b.words[kWords + i] = temper(twist_word(s[i], s[i + 1], s[i + kShift]));
  build_masks(b);
}

inline void step(uint32_t* s, Block& b) {
  twist_block(s);
  fill(s, b);
}

}  // namespace portable

#if FAST_WIDE_KERNELS
namespace avx2 {
#define FAST_TARGET __attribute__((target("avx2")))
typedef uint32_t V __attribute__((vector_size(32), aligned(4)));
inline constexpr int kLanes = 8;
// Bit j: lane j is below t (unsigned, compared as signed with the top bit
// flipped).
FAST_TARGET inline uint32_t below_bits(V w, uint32_t t) {
  const __m256i flipped = reinterpret_cast<__m256i>(w ^ 0x80000000U);
  const __m256i limit = _mm256_set1_epi32(static_cast<int>(t ^ 0x80000000U));
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(limit, flipped))));
}
#include "strategy/analysis/fast/mt_kernel.hpp"
#undef FAST_TARGET
}  // namespace avx2

namespace avx512 {
#define FAST_TARGET __attribute__((target("avx512f")))
typedef uint32_t V __attribute__((vector_size(64), aligned(4)));
inline constexpr int kLanes = 16;
FAST_TARGET inline uint32_t below_bits(V w, uint32_t t) {
  return _mm512_cmplt_epu32_mask(reinterpret_cast<__m512i>(w), _mm512_set1_epi32(static_cast<int>(t)));
}
#include "strategy/analysis/fast/mt_kernel.hpp"
#undef FAST_TARGET
}  // namespace avx512
#endif

inline constexpr Kernels kPortable{"portable", portable::fill, portable::step};
#if FAST_WIDE_KERNELS
inline constexpr Kernels kAvx2{"avx2", avx2::fill, avx2::step};
inline constexpr Kernels kAvx512{"avx512", avx512::fill, avx512::step};
#endif

// The kernels this processor runs, widest first; the portable ones last.
struct KernelList {
  const Kernels* items[3];
  int count;
};

inline KernelList usable_kernels() {
  KernelList list{{}, 0};
#if FAST_WIDE_KERNELS
  // The checks include the system's support for the wide registers, and
  // the features the session loop is built with beside a wide refill.
  __builtin_cpu_init();
  const bool loop = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                    __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("lzcnt") &&
                    __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("fma") &&
                    __builtin_cpu_supports("f16c") && __builtin_cpu_supports("movbe");
  if (loop && __builtin_cpu_supports("avx512f")) list.items[list.count++] = &kAvx512;
  if (loop) list.items[list.count++] = &kAvx2;
#endif
  list.items[list.count++] = &kPortable;
  return list;
}

inline const Kernels& best_kernels() {
  static const Kernels* const best = usable_kernels().items[0];
  return *best;
}

class Mt19937 {
 public:
  static constexpr int kWords = fast::kWords;

  explicit Mt19937(const Kernels& kernels = best_kernels()) : kernels_(&kernels) {}

  // The state words and the index as the generator's getstate() reports them;
  // the index is in 0..624 (624: the block is used up). After writing them,
  // call loaded().
  uint32_t state[kWords];
  int index = kWords;

  // Tempers the current block; the draws read the tempered copy.
  void loaded() { kernels_->fill(state, block_); }

  // The operations that may refill take the generator's kernels as K (a
  // const Kernels*) when the caller knows them when it is compiled (a loop
  // built for their processor level): the refill is then a direct call,
  // else, with K nullptr, one through the kernels it was made with.
  template <auto K = nullptr>
  uint32_t next() {
    if (index >= kWords) {
      step<K>();
      index -= kWords;
    }
    return block_.words[index++];
  }

  // getrandbits(k) for 1 <= k <= 32: the top k bits of one word.
  uint32_t bits(int k) { return next() >> (32 - k); }

  // _randbelow(n) for n >= 1: k = n.bit_length(), getrandbits(k) until < n.
  template <auto K = nullptr>
  uint32_t below(uint32_t n) {
    const int shift = __builtin_clz(n);  // 32 - k
    for (;;) {
      const uint32_t r = next<K>() >> shift;
      if (r < n) return r;
    }
  }

  // The tempered words of the current block, then the first kAhead words
  // of the next.
  const uint32_t* words() const { return block_.words; }

  // Bit i (byte i / 8, bit i % 8) tells whether word i of words() is
  // accepted at threshold c; bits beyond kSpan are 0.
  const uint8_t* accepted(Accept c) const { return block_.accept[static_cast<int>(c)]; }

  // Before draws from the masks at position at (up to kSpan): moves on to
  // the next block once at has passed this one, so that at least kAhead
  // words lie ahead of it.
  template <auto K = nullptr>
  void keep_ahead(int& at) {
    if (at >= kWords) {
      step<K>();
      at -= kWords;
    }
  }

  // Sets the index from a position up to kSpan, moving on to the next block
  // past this one's end (624 itself stays: the block used up).
  template <auto K = nullptr>
  void seek(int at) {
    if (at > kWords) {
      step<K>();
      at -= kWords;
    }
    index = at;
  }

  const Kernels& kernels() const { return *kernels_; }

 private:
  const Kernels* kernels_;
  Block block_ = {};

  // K is nullptr or a pointer to the kernels; told apart by type, which
  // stays a constant under the sanitizers, as an address comparison may not.
  template <auto K>
  void step() {
    if constexpr (std::is_same_v<decltype(K), std::nullptr_t>) {
      kernels_->step(state, block_);
    } else {
      assert(kernels_ == K);
      constexpr auto refill = K->step;
      refill(state, block_);
    }
  }
};

// The acceptance bits of a mask from position p on (p <= kSpan), bit 0 for
// word p: at least 57 of them are those of real positions or zero padding.
inline uint64_t accept_bits(const uint8_t* mask, int p) {
  uint64_t m;
  std::memcpy(&m, mask + (p >> 3), sizeof m);
  if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
  return m >> (p & 7);
}

}  // namespace fast
