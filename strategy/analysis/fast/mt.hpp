// A Mersenne Twister that continues the stream of the interpreter's random
// generator word for word, and the integer draws of random.Random built on
// it, with the same rejection loops so that the same words are consumed.
#pragma once

#include <cstdint>

namespace fast {

class Mt19937 {
 public:
  static constexpr int kWords = 624;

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
  // Four words are looked at together and the first one accepted is taken,
  // so that rejections cost no mispredicted branches; the words consumed are
  // exactly those of the one-at-a-time loop.
  __attribute__((always_inline)) uint32_t below(uint32_t n) {
    const int shift = __builtin_clz(n);  // 32 - k
    for (;;) {
      if (__builtin_expect(index > kWords - 4, 0)) {
        const uint32_t r = bits(32 - shift);
        if (r < n) return r;
        continue;
      }
      const uint32_t* w = out_ + index;
      const uint32_t r0 = w[0] >> shift, r1 = w[1] >> shift, r2 = w[2] >> shift, r3 = w[3] >> shift;
      const unsigned accepted = static_cast<unsigned>(r0 < n) | static_cast<unsigned>(r1 < n) << 1 |
                                static_cast<unsigned>(r2 < n) << 2 | static_cast<unsigned>(r3 < n) << 3;
      if (__builtin_expect(accepted != 0, 1)) {
        const int j = __builtin_ctz(accepted);
        index += j + 1;
        return w[j] >> shift;
      }
      index += 4;
    }
  }

  // Position in the endless stream of words: refills * 624 + index. The
  // difference of two readings is the number of words drawn in between.
  uint64_t position() const { return refills_ * kWords + static_cast<uint64_t>(index); }

 private:
  uint32_t out_[kWords];  // the tempered words of the current block
  uint64_t refills_ = 0;

  void temper_block() {
    for (int i = 0; i < kWords; ++i) {
      uint32_t y = state[i];
      y ^= y >> 11;
      y ^= (y << 7) & 0x9d2c5680U;
      y ^= (y << 15) & 0xefc60000U;
      y ^= y >> 18;
      out_[i] = y;
    }
  }

  void refill() {
    constexpr int kShift = 397;
    constexpr uint32_t kMatrix = 0x9908b0dfU, kUpper = 0x80000000U, kLower = 0x7fffffffU;
    auto twist = [](uint32_t a, uint32_t b, uint32_t far) {
      const uint32_t y = (a & kUpper) | (b & kLower);
      return far ^ (y >> 1) ^ ((y & 1U) ? kMatrix : 0U);
    };
    int kk = 0;
    for (; kk < kWords - kShift; ++kk) state[kk] = twist(state[kk], state[kk + 1], state[kk + kShift]);
    for (; kk < kWords - 1; ++kk) state[kk] = twist(state[kk], state[kk + 1], state[kk + kShift - kWords]);
    state[kWords - 1] = twist(state[kWords - 1], state[0], state[kShift - 1]);
    temper_block();
    // index is 624 here, so the position does not jump.
    refills_ += 1;
    index = 0;
  }
};

}  // namespace fast
