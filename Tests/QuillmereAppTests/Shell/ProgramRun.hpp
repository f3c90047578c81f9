#pragma once

#include <sys/types.h>

#include <filesystem>

#include "Support/ProgramRun.hpp"

namespace quillmere::testing {

/// The program `quillmere` of this build.
std::filesystem::path quillmereProgram();

/// Whether the process has a TCP socket in the listening state.
bool listensOnTCP(pid_t pid);

}  // namespace quillmere::testing
