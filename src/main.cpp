#include "platform.h"
#include "quorix_main.h"

#if defined(__SANITIZE_THREAD__)
// libzmq is not built with ThreadSanitizer: a message its I/O thread received and handed over through its lock-free
// pipe looks like a race to it. Built in, so the program reports none however it is started (demo, tests, by hand).
extern "C" const char* __tsan_default_suppressions()
{
	return "race:libzmq.so\n";
}
#endif

int main(int argc, char** argv)
{
	// Before any thread exists: the signal dispositions and descriptor limit every thread inherits.
	quorix::platform::init_process();
	return quorix::quorix_main(argc, argv);
}
