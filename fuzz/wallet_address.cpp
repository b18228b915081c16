// libFuzzer target for wallet address texts (command line, parameters file): any bytes decode or are refused,
// never a crash, and a text that decodes is the only text of its wallet in its form.
#include "log.h"
#include "wallet.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

using namespace quorix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	// Key and torsion failures log a warning; logging stays off.
	log::GLOBAL_LOG_LEVEL = -1;

	const std::string text(reinterpret_cast<const char*>(data), size);
	Wallet w;
	NetworkType network;
	if (!w.decode(text.c_str(), &network)) {
		if (w.valid()) {
			__builtin_trap();
		}
		return 0;
	}
	if ((network != NetworkType::Mainnet) || (w.encode() != text.substr(0, strlen(text.c_str())))) {
		__builtin_trap();
	}
	return 0;
}
