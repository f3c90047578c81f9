// A recording path for the crash tests: the chunk writer with the real AAC files over the
// folder it is given, fed a tone as fast as it encodes, in the 0.1-second buffers the capture
// queue sees. Once it has written the seconds asked for it says so and waits to be killed, as a
// recorder waiting for its next buffer would.
//
//     ChunkWriterProgram <folder> <seconds> [<largest file in bytes>]
//
// Output lines: "finished <file> <duration>" for each closed chunk, "failed <text>" for each
// buffer that could not be written, "written <frames>" once the seconds are written. The third
// argument limits the size of every file the program writes (as a disk that fills does:
// writes past it fail).

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "QuillmereCapture/Chunks/ChunkWriter.hpp"
#include "QuillmereCore/System/ErrorText.hpp"

int main(int argc, char** argv) {
    using namespace quillmere;
    if (argc != 3 && argc != 4)
        return 2;
    const std::filesystem::path folder = argv[1];
    const double seconds = std::atof(argv[2]);
    if (argc == 4) {
        // A write past the limit then fails with EFBIG instead of ending the process.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = std::strtoull(argv[3], nullptr, 10);
        const rlimit size{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &size) != 0)
            return 3;
    }
    ChunkWriter writer(folder, [](const FinishedChunk& chunk) {
        std::printf("finished %s %.6f\n", chunk.url.c_str(), chunk.duration);
        std::fflush(stdout);
    });
    const std::int64_t total = std::llround(seconds * 16000);
    const Date start(1'800'000'000.25);
    std::int64_t written = 0;
    while (written < total) {
        const std::int64_t count = std::min<std::int64_t>(1600, total - written);
        std::vector<float> samples(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            samples[static_cast<std::size_t>(i)] = static_cast<float>(
                0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(written + i) /
                               16000.0));
        try {
            writer.write(AudioBuffer::mono(samples, 16000),
                         start.adding(static_cast<double>(written) / 16000.0), 0.5f);
        } catch (const std::exception& error) {
            std::printf("failed %s\n", errorText::of(error).c_str());
            std::fflush(stdout);
        }
        written += count;
    }
    std::printf("written %lld\n", static_cast<long long>(written));
    std::fflush(stdout);
    for (;;)
        ::pause();
}
