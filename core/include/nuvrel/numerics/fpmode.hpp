// The SSE control word's flush-to-zero (bit 15) and denormals-are-zero
// (bit 6) bits. Native numerics always run with both clear so that
// subnormal numbers survive, whatever the caller (an XLA runtime, say) set.
#pragma once

#include <cstdint>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define NUVREL_HAVE_MXCSR 1
#endif

namespace nuvrel::numerics {

inline constexpr std::uint32_t kFlushBits = 0x8040;

inline std::uint32_t read_fp_control() {
#ifdef NUVREL_HAVE_MXCSR
  return _mm_getcsr();
#else
  return 0;
#endif
}

inline void write_fp_control([[maybe_unused]] std::uint32_t v) {
#ifdef NUVREL_HAVE_MXCSR
  _mm_setcsr(v);
#endif
}

// Clears both bits on this thread; writes the word only when one is set.
inline void keep_subnormals() {
  const std::uint32_t c = read_fp_control();
  if (c & kFlushBits) write_fp_control(c & ~kFlushBits);
}

// Clears both bits for its lifetime and puts the caller's two bits back on
// every path out, exceptions included.
class FpModeGuard {
 public:
  FpModeGuard() : saved_(read_fp_control() & kFlushBits) {
    if (saved_) write_fp_control(read_fp_control() & ~kFlushBits);
  }
  ~FpModeGuard() {
    const std::uint32_t now = read_fp_control();
    if ((now & kFlushBits) != saved_) write_fp_control((now & ~kFlushBits) | saved_);
  }
  FpModeGuard(const FpModeGuard&) = delete;
  FpModeGuard& operator=(const FpModeGuard&) = delete;

 private:
  std::uint32_t saved_;
};

}  // namespace nuvrel::numerics
