// Loopback ports for the servers and daemons that tests start.
#pragma once

namespace quorix {
namespace test {

// A TCP port on 127.0.0.1 that is free now and stays this process's for its whole life.
//
// Tests run in parallel, and a port that is merely free when asked can be taken before the server binds it: by
// another test's server, or as the local port of any outgoing connection. So the port comes from below the kernel's
// ephemeral range (never handed out for port 0 or a connect), and it is claimed by a lock on one byte of a shared
// file, which every test process honours and the kernel drops when the process ends. Falls back to a port the
// kernel picks when no such port can be had.
int free_port();

// The file whose byte at offset P is locked by the process that has port P.
const char* port_lock_file();

} // namespace test
} // namespace quorix
