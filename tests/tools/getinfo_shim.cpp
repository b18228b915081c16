// Runs the get_info shim as a program for the local demo: a loopback forwarder in front of a regtest monerod whose
// get_info replies say "mainnet", so that a node accepts the regtest daemon.
//
//     quorix-getinfo-shim UPSTREAM_RPC_PORT [PORT_FILE]
// Prints (and writes to PORT_FILE) the loopback port it listens on, then serves until SIGINT or SIGTERM.

#include "support/getinfo_shim.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv)
{
	if ((argc < 2) || (argc > 3)) {
		fprintf(stderr, "usage: %s UPSTREAM_RPC_PORT [PORT_FILE]\n", argv[0]);
		return 2;
	}
	const int upstream = atoi(argv[1]);
	if ((upstream <= 0) || (upstream > 65535)) {
		fprintf(stderr, "invalid upstream port\n");
		return 2;
	}

	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	// Blocked before any thread starts, so only sigwait below sees them.
	pthread_sigmask(SIG_BLOCK, &set, nullptr);

	quorix::test::GetInfoShim shim(upstream);
	if (!shim.start()) {
		fprintf(stderr, "couldn't listen on loopback\n");
		return 1;
	}
	printf("%d\n", shim.port());
	fflush(stdout);
	if (argc == 3) {
		FILE* f = fopen(argv[2], "w");
		if (!f || (fprintf(f, "%d\n", shim.port()) < 0) || fclose(f)) {
			fprintf(stderr, "couldn't write %s\n", argv[2]);
			return 1;
		}
	}

	int sig = 0;
	sigwait(&set, &sig);
	shim.stop();
	return 0;
}
