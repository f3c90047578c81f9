/*
 * Locates the built program and tells whether a process listens on TCP, by matching the sockets
 * among its open descriptors with the kernel's tables under /proc.
 */
#include "ProgramRun.hpp"

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace quillmere::testing {

namespace fs = std::filesystem;

fs::path quillmereProgram() { return QUILLMERE_PROGRAM; }

bool listensOnTCP(pid_t pid) {
    std::set<std::string> inodes;
    const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
    std::error_code error;
    for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
        const auto target = fs::read_symlink(it->path(), error).string();
        // A socket link reads "socket:[12345]". Dropping the 8 characters before the number and
        // the closing bracket, 9 in all, leaves "12345".
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line holds the column headings.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            // 0A is the listening state. The tables also list sockets of other processes, hence
            // the inode match.
            if (state == "0A" && inodes.contains(inode))
                return true;
        }
    }
    return false;
}

}  // namespace quillmere::testing
