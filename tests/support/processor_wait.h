// Time that threads spent ready to run without a processor, for tests that bound a latency on a loaded machine.
//
// A busy shared machine (two cores, sanitizer builds and a compiler beside the tests) delays a runnable thread by
// hundreds of milliseconds at times. A latency bound is about what the code under test does, so such a test takes
// this wait out of what it measured: a call that blocks still counts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>

namespace quorix {
namespace test {

// Nanoseconds the calling thread has spent ready to run without a processor: waiting in the kernel's run queue, plus
// the time the hypervisor gave this machine's processors to others (steal, summed over them all: the thread may have
// moved). Where the kernel keeps no count, that part is 0.
uint64_t processor_wait_ns();

// The run-queue wait in nanoseconds of each thread of a process, by thread id; empty when the process is gone.
std::map<pid_t, uint64_t> thread_waits_ns(pid_t pid);

// The longest that any one thread waited between two readings of thread_waits_ns (a thread new since the first
// counts from 0).
uint64_t longest_wait_ns(const std::map<pid_t, uint64_t>& before, const std::map<pid_t, uint64_t>& after);

} // namespace test
} // namespace quorix
