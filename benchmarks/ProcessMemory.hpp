#pragma once

#include <fstream>
#include <string>

namespace quillmere::bench {

/// A figure of the process's memory from /proc/self/status, in megabytes ("VmRSS" for what is
/// resident now, "VmHWM" for its peak); 0 when the field is not there.
inline double statusMegabytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
}

/// Starts the peak of resident memory afresh from what is resident now.
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace quillmere::bench
