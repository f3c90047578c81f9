#pragma once

#include <fstream>
#include <string>

namespace quillmere::bench {

/// A figure of a process's memory from /proc/<process>/status, in megabytes ("VmRSS" for what
/// is resident now, "VmHWM" for its peak): this process's by default, or a child's by its pid;
/// 0 when the field is not there.
inline double statusMegabytes(const std::string& field, const std::string& process = "self") {
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
}

/// Starts the peak of resident memory afresh from what is resident now.
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace quillmere::bench
