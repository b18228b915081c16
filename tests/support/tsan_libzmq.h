// libzmq is not built with ThreadSanitizer: its lock-free pipes between the caller's thread and its own I/O
// thread look like races to it. A suite that uses libzmq includes this header once to silence those reports.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
	return "race:libzmq.so\n";
}
#endif
