// Headers nearly every suite includes, parsed once per build tree instead of once per suite: parsing them was over a
// third of a suite object's compile time. Only outside headers (the standard library, GoogleTest, RapidJSON, libuv),
// which depend on no macro of ours.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include <uv.h>
