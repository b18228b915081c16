// How the tests treat time in the build they run in. The node promises latencies (a found block at the daemon within
// 2 s, a share answered within 5 s) for a Release build. AddressSanitizer slows the node about twice, which those
// bounds still hold with a margin; ThreadSanitizer slows it 5-15 times, more on two busy cores, so there a bound
// would measure the machine's load, not the node. One factor, here and nowhere else:
// - `LATENCY_BOUNDS`: whether a test asserts the node's Release latency promises. Where false, the same test asserts
//   the outcome (every block accepted, none lost, in order, the right connections closed or kept).
// - `TIME_FACTOR`: what every wait for an outcome (a deadline, not a promise) is multiplied by.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorix::test_time {

#if defined(__SANITIZE_THREAD__)
constexpr bool LATENCY_BOUNDS = false;
constexpr int64_t TIME_FACTOR = 6;
constexpr const char* BUILD_NAME = "ThreadSanitizer";
#elif defined(__SANITIZE_ADDRESS__)
constexpr bool LATENCY_BOUNDS = true;
constexpr int64_t TIME_FACTOR = 2;
constexpr const char* BUILD_NAME = "AddressSanitizer";
#else
constexpr bool LATENCY_BOUNDS = true;
constexpr int64_t TIME_FACTOR = 1;
constexpr const char* BUILD_NAME = "Release";
#endif

// A wait for an outcome, scaled for this build.
template <typename Rep, typename Period>
constexpr auto scaled(std::chrono::duration<Rep, Period> d)
{
	return d * TIME_FACTOR;
}
constexpr int64_t scaled_ms(int64_t ms) { return ms * TIME_FACTOR; }
constexpr int64_t scaled_s(int64_t s) { return s * TIME_FACTOR; }

} // namespace quorix::test_time
