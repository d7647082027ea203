#pragma once
// ThreadSanitizer runs the program several times slower, and on a loaded machine stalls it for
// seconds at a time; limits that stand for "the other side did not answer" are stretched by this
// factor there so that they keep meaning that. Every other build uses them as they stand.

namespace mirelon_dalnik::base {

#if defined(__SANITIZE_THREAD__)
inline constexpr int SLOW_BUILD_FACTOR = 4;
#else
inline constexpr int SLOW_BUILD_FACTOR = 1;
#endif

}  // namespace mirelon_dalnik::base
