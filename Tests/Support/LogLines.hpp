#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "QuillmereCore/System/DiagnosticLog.hpp"

namespace quillmere::testing {

/// Holds the lines written to the diagnostic log while it lives, instead of standard error.
class LogLines {
public:
    LogLines()
        : previous_(DiagnosticLog::exchangeSink([this](const std::string& line) {
              const std::lock_guard hold(lock_);
              lines_.push_back(line);
          })) {}
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
    ~LogLines() { DiagnosticLog::exchangeSink(std::move(previous_)); }

    std::vector<std::string> lines() const {
        const std::lock_guard hold(lock_);
        return lines_;
    }
    /// The lines written so far that hold `text`.
    std::vector<std::string> holding(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    DiagnosticLog::Sink previous_;
};

}  // namespace quillmere::testing
