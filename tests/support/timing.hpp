#pragma once
// How much slower code runs in this build: time limits in tests are multiplied by it, so that a
// limit that proves "not held up" stays one under the sanitizers' slowdown.
namespace orbitane::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif

}  // namespace orbitane::test
