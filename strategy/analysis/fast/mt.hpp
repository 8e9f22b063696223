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
  // the index is in 0..624 (624: the block is used up).
  uint32_t state[kWords];
  int index = kWords;

  uint32_t next() {
    if (index >= kWords) refill();
    uint32_t y = state[index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
  }

  // getrandbits(k) for 1 <= k <= 32: the top k bits of one word.
  uint32_t bits(int k) { return next() >> (32 - k); }

  // _randbelow(n) for n >= 1: k = n.bit_length(), getrandbits(k) until < n.
  uint32_t below(uint32_t n) {
    const int k = 32 - __builtin_clz(n);
    uint32_t r = bits(k);
    while (r >= n) r = bits(k);
    return r;
  }

  // Position in the endless stream of words: refills * 624 + index. The
  // difference of two readings is the number of words drawn in between.
  uint64_t position() const { return refills_ * kWords + static_cast<uint64_t>(index); }

 private:
  uint64_t refills_ = 0;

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
    // index is 624 here, so the position does not jump.
    refills_ += 1;
    index = 0;
  }
};

}  // namespace fast
