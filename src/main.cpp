#include "platform.h"
#include "quorix_main.h"

int main(int argc, char** argv)
{
	// Before any thread exists: the signal dispositions and descriptor limit every thread inherits.
	quorix::platform::init_process();
	return quorix::quorix_main(argc, argv);
}
