#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere {

/// Facts about this computer that the settings and problem reports show.
namespace Machine {

/// Physical memory in GB (bytes ÷ 2^30, rounded, halves away from zero), from /proc/meminfo; 0
/// when it cannot be read.
int memoryGB();
/// The processor's model name from /proc/cpuinfo; empty when it names none.
std::string chip();
/// How many heavy models fit at once: (memoryGB − 6) ÷ 4 truncated when that difference is above
/// 3, otherwise 1.
int concurrentHeavyModels();

/// The rules above over given inputs, for the facts of other machines.
int memoryGB(std::string_view meminfo);
std::string chip(std::string_view cpuinfo);
int concurrentHeavyModels(int memoryGB);

}  // namespace Machine
}  // namespace quillmere
