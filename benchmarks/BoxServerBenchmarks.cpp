/*
 * Measures how fast a BoxServer takes 1 MiB PUTs, sent once by the in-process HTTP client and once
 * by separate curl processes. Both benchmarks share one lazily built server, whose router compares
 * each body with the expected bytes, and both end in the same reporting function. Failed requests
 * are counted per benchmark thread, while damaged bodies are counted in one atomic that lasts
 * across runs.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "QuillmerePipeline/Receiving/BoxServer.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "QuillmereTransfer/HTTP/HTTPSession.hpp"
#include "Support/TempDir.hpp"

extern char** environ;

namespace quillmere {
namespace {

constexpr std::size_t bodySize = 1 << 20;

/// One server for every run, over a router stand-in that checks that each body arrived whole.
struct Served {
    std::atomic<long> broken{0};
    std::unique_ptr<BoxServer> server;
    testing::TempDir dir{"quillmere-serverbench"};
    // Built from the directory above, so it has to stay declared after it.
    std::filesystem::path bodyFile = dir / "body.bin";
    Bytes body = Bytes(bodySize);

    Served() {
        // The pattern repeats every 251 bytes, which divides no power of two, so a block of 4096
        // bytes that is lost, repeated or swapped changes the comparison.
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<std::uint8_t>(i % 251);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a curl process reads it.
        std::ofstream(bodyFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(body.data()),
                   static_cast<std::streamsize>(body.size()));
        // A damaged body still gets 201: it shows up in "broken", not among the failed requests.
        auto router = [this](const BoxHTTP::Request& request, Date) {
            if (request.body != body)
                ++broken;
            return BoxHTTP::Response(201, {}, BoxHTTP::Response::octetStream);
        };
        server = std::make_unique<BoxServer>(router, Identity::make("本体").card(), 0,
                                             BoxServer::Options{});
        server->start(false);
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(server->boundPort()) + "/v1/envelopes/x";
    }
};

// Benchmark threads may arrive here together; the static's initialisation lets one build the
// server while the others wait.
Served& served() {
    static Served instance;
    return instance;
}

void report(benchmark::State& state, long failures) {
    // Iterations are this thread's own; the library adds up the threads' bytes and counters.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bodySize));
    state.counters["failed"] = static_cast<double>(failures);
    // These figures belong to the shared server, so one thread reports them; from 8 threads they
    // would be summed eightfold.
    if (state.thread_index() == 0) {
        state.counters["broken"] = static_cast<double>(served().broken.load());
        state.counters["peakBufferedMiB"] =
            static_cast<double>(served().server->statistics().peakBufferedBytes) / (1 << 20);
    }
}

/// PUTs of 1 MiB through the transfer module's libcurl client, one connection each.
void BM_BoxServerPutInProcess(benchmark::State& state) {
    Served& s = served();
    const HTTPSession session(30);
    long failures = 0;
    for (auto _ : state) {
        const auto answer = session.send("PUT", s.url(), {}, s.body);
        if (answer.status != 201)
            ++failures;
    }
    report(state, failures);
}
BENCHMARK(BM_BoxServerPutInProcess)->Threads(1)->Threads(8)->Threads(50)->UseRealTime();

/// The same PUTs by the curl program, one process each: the yardstick a user could repeat.
/// Starting curl dominates the real time; "curlOwnMiBps" is the rate over the transfer times
/// that curl itself reports (connect to last byte of the answer).
void BM_BoxServerPutCurlProgram(benchmark::State& state) {
    Served& s = served();
    const std::string url = s.url();
    const std::string data = "@" + s.bodyFile.string();
    const auto timings = s.dir / ("curl-times-" + std::to_string(state.thread_index()) + ".txt");
    // The library may call this function several times while it settles the iteration count, and
    // curl's output is appended, so old times would be added to the new ones.
    std::filesystem::remove(timings);
    long failures = 0;
    for (auto _ : state) {
        std::vector<std::string> arguments = {
            "curl", "-s",  "-o",     "/dev/null", "-w",      "%{time_total}\n",
            "-X",   "PUT", "--fail", "-H",        "Expect:", "--data-binary",
            data,   url};
        // These pointers reach into the strings of `arguments`, which must stay alive and
        // unchanged until the spawn; the list ends with a null pointer.
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, timings.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int status = 0;
        // The wait runs only after a successful spawn. With --fail, an HTTP status of 400 or more
        // gives a nonzero exit and counts as a failure.
        if (posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failures;
        posix_spawn_file_actions_destroy(&actions);
    }
    double own = 0;
    std::ifstream in(timings);
    for (double t; in >> t;)
        own += t;
    // Ten uploads taking 0.05 s in total give 200 MiB/s for this thread; kAvgThreads then averages
    // over the threads.
    if (own > 0)
        state.counters["curlOwnMiBps"] = benchmark::Counter(
            static_cast<double>(state.iterations()) * (bodySize / double(1 << 20)) / own,
            benchmark::Counter::kAvgThreads);
    report(state, failures);
}
BENCHMARK(BM_BoxServerPutCurlProgram)->Threads(1)->Threads(8)->Threads(50)->UseRealTime();

}  // namespace
}  // namespace quillmere
