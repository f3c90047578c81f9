#include "Support/PipeFixtures.hpp"

#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere::testing {

namespace fs = std::filesystem;

void makeFifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw fs::filesystem_error("mkfifo", path, std::error_code(errno, std::generic_category()));
}

std::optional<std::exception_ptr> callWithin(std::chrono::milliseconds limit, const fs::path& fifo,
                                             std::function<void()> call) {
    auto done = std::async(std::launch::async, [call = std::move(call)] {
        try {
            call();
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    });
    if (done.wait_for(limit) == std::future_status::ready)
        return done.get();
    // Opening for reading and writing never waits on Linux and counts as a writer, so a reader
    // held in open() goes on; closing it again gives that reader the end of its input.
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
    return std::nullopt;
}

}  // namespace quillmere::testing
