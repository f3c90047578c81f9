/*
 * Reads two text files of Linux's /proc and takes single facts from their "key : value" lines. The
 * public functions without parameters only fetch the input and pass it to the overloads that hold
 * the rules, so those can run on text from elsewhere.
 */
#include "QuillmerePipeline/Engines/Machine.hpp"

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>

namespace quillmere::Machine {

namespace {

std::string readFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

/// The value of the first "key : value" line whose key is `key`.
std::optional<std::string_view> field(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        // `text` shrinks by one line a turn; a last line without a newline empties it and ends the
        // loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && trimmed(line.substr(0, colon)) == key)
            return trimmed(line.substr(colon + 1));
    }
    return std::nullopt;
}

}  // namespace

int memoryGB(std::string_view meminfo) {
    // "MemTotal:       16303048 kB"
    const auto value = field(meminfo, "MemTotal");
    if (!value)
        return 0;
    std::uint64_t kib = 0;
    std::size_t i = 0;
    for (; i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9'; ++i)
        kib = kib * 10 + static_cast<std::uint64_t>((*value)[i] - '0');
    // No digit at the start means no usable figure, which counts as unreadable.
    if (i == 0)
        return 0;
    // 16303048 kB is 15.55 GB and rounds to 16: the kernel reports a little less than is fitted.
    const double bytes = static_cast<double>(kib) * 1024.0;
    return static_cast<int>(std::round(bytes / 1073741824.0));
}

std::string chip(std::string_view cpuinfo) {
    // x86 names the model; some ARM kernels give only "Hardware" or the "Model" of the board.
    for (const char* key : {"model name", "Hardware", "Model"})
        if (const auto value = field(cpuinfo, key); value && !value->empty())
            return std::string(*value);
    return {};
}

int concurrentHeavyModels(int memory) {
    // 16 GB leaves 10 and gives 2; 8 GB leaves 2 and gives 1, as does an unknown memory of 0.
    const int spare = memory - 6;
    return spare > 3 ? spare / 4 : 1;
}

int memoryGB() { return memoryGB(readFile("/proc/meminfo")); }
std::string chip() { return chip(readFile("/proc/cpuinfo")); }
int concurrentHeavyModels() { return concurrentHeavyModels(memoryGB()); }

}  // namespace quillmere::Machine
