/*
 * Records crashes and hangs as raw text files and turns those files into JSON payloads when
 * collect() is called. Signal handlers and a terminate handler, installed once per process, write
 * the crash records; a watchdog thread writes a hang record when the watched thread stops pinging.
 * The work is split because a crashing process can do very little: the handlers write addresses
 * and the memory map, and collect() later matches the two. The handlers share plain global memory
 * prepared beforehand, so install() must run before a crash for it to be recorded.
 */
#include "QuillmereSupport/CrashDiagnostics.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/Text/Json.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

// Limits crash and hang stacks alike; frames further out than this are left off.
constexpr int maxFrames = 128;
constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The watchdog asks the watched thread for its stack with this signal.
const int stackSignal = SIGRTMIN + 3;

// Everything the crash handler needs is prepared before any crash, as plain memory.
char crashPath[4096];
// The first crash of the process wins. It also keeps the SIGABRT raised by abort() in
// onTerminate() from being recorded a second time.
std::atomic<bool> crashRecorded{false};
// A stack overflow leaves no room on the thread's own stack for the handler to run, so it gets
// this one.
std::array<char, 64 * 1024> alternateStack;

// The hang stack handed from the watched thread's signal handler to the watchdog.
void* hangFrames[maxFrames];
// -1 means the watched thread has not answered yet. The count is stored after the frames are
// written, so a reader that sees 0 or more can read that many frames.
std::atomic<int> hangFrameCount{-1};

// ---- async-signal-safe writing ---------------------------------------------------------------

void writeAll(int fd, const char* text, std::size_t size) {
    // write() may take just part of the text or be interrupted by a signal, so it is repeated with
    // the rest. Other errors end the writing silently, since a crash handler has nobody to tell.
    while (size > 0) {
        const ssize_t n = ::write(fd, text, size);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

void writeHex(int fd, std::uintptr_t value) {
    // Room for "0x", two digits per byte and one spare. The digits are filled in from the end, as
    // the lowest comes first: 255 gives "0xff", and the do-while makes 0 give "0x0".
    char buffer[2 + sizeof(value) * 2 + 1];
    char* end = buffer + sizeof(buffer);
    char* p = end;
    do {
        *--p = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    *--p = 'x';
    *--p = '0';
    writeAll(fd, p, static_cast<std::size_t>(end - p));
}

void writeDecimal(int fd, long long value) {
    char buffer[24];
    char* end = buffer + sizeof(buffer);
    char* p = end;
    const bool negative = value < 0;
    // Negated as unsigned because the lowest long long has no positive counterpart and negating it
    // as signed would overflow. Its 20 characters fit the buffer.
    unsigned long long v = negative ? 0ull - static_cast<unsigned long long>(value)
                                    : static_cast<unsigned long long>(value);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative)
        *--p = '-';
    writeAll(fd, p, static_cast<std::size_t>(end - p));
}

void copyFile(int fd, const char* path) {
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        writeAll(fd, buffer, static_cast<std::size_t>(n));
    }
    ::close(in);
}

/// A raw record: "key value" lines, the frames one per line, then the process's memory map so that
/// the next start can name the module and offset of every frame.
void writeRecord(int fd, const char* kind, int signal, std::uintptr_t address, const char* reason,
                 void* const* frames, int frameCount, long long hangMilliseconds) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    writeText(fd, "kind ");
    writeText(fd, kind);
    writeText(fd, "\npid ");
    writeDecimal(fd, static_cast<long long>(::getpid()));
    writeText(fd, "\ntime ");
    writeDecimal(fd, static_cast<long long>(now.tv_sec));
    // A hang passes signal 0 and a crash passes -1 for hangMilliseconds, so the lines that do not
    // apply are left out. Each field begins with the line break that ends the one before it.
    if (signal != 0) {
        writeText(fd, "\nsignal ");
        writeDecimal(fd, signal);
        writeText(fd, "\naddress ");
        writeHex(fd, address);
    }
    if (reason != nullptr) {
        writeText(fd, "\nreason ");
        writeText(fd, reason);
    }
    if (hangMilliseconds >= 0) {
        writeText(fd, "\nhang_ms ");
        writeDecimal(fd, hangMilliseconds);
    }
    writeText(fd, "\nframes\n");
    for (int i = 0; i < frameCount; ++i) {
        writeHex(fd, reinterpret_cast<std::uintptr_t>(frames[i]));
        writeText(fd, "\n");
    }
    // payloadOf() relies on this order: "frames" and "maps", each alone on a line, switch it from
    // one part to the next.
    writeText(fd, "maps\n");
    copyFile(fd, "/proc/self/maps");
}

void recordCrash(int signal, std::uintptr_t address, const char* reason) {
    if (crashRecorded.exchange(true) || crashPath[0] == '\0')
        return;
    // O_EXCL makes the open fail when the file exists, so a record not yet collected from an
    // earlier process with the same number is kept.
    const int fd = ::open(crashPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    void* frames[maxFrames];
    // The stack begins inside the handler, so the innermost frames are this code and the signal
    // delivery, with the place of the crash further out.
    const int count = ::backtrace(frames, maxFrames);
    writeRecord(fd, "crash", signal, address, reason, frames, count, -1);
    ::fsync(fd);
    ::close(fd);
}

// The signal stays blocked while its handler runs, so the one raised at the end is delivered when
// the handler returns.
void onCrashSignal(int signal, siginfo_t* info, void*) {
    recordCrash(signal, reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr),
                nullptr);
    // The handler was installed to run once: with the default action back in place, raising the
    // signal again ends the process as the signal would have.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void onTerminate() {
    // The reason tells an ended C++ exception path from a plain abort(). The abort() that follows
    // enters onCrashSignal(), which finds the crash recorded and lets the process end.
    recordCrash(SIGABRT, 0, "terminate");
    std::abort();
}

void onStackSignal(int) {
    // The signal can arrive between a failed call and the code that reads its errno, so the value
    // is put back.
    const int saved = errno;
    const int count = ::backtrace(hangFrames, maxFrames);
    hangFrameCount.store(count);
    errno = saved;
}

// Shared by install() and the watchdog's constructor: whichever comes first installs all handlers,
// and the other skips it.
std::once_flag installed;

void installHandlers() {
    // backtrace() loads its unwinder on first use, which is not safe inside a handler: do it now.
    void* warm[4];
    ::backtrace(warm, 4);

    // sigaltstack() sets the stack for the calling thread, and SA_ONSTACK below makes the crash
    // handler use it.
    stack_t stack{};
    stack.ss_sp = alternateStack.data();
    stack.ss_size = alternateStack.size();
    ::sigaltstack(&stack, nullptr);

    for (int signal : crashSignals) {
        struct sigaction action {};
        action.sa_sigaction = onCrashSignal;
        // SA_SIGINFO selects the handler with three arguments, which receives the fault address.
        // SA_RESETHAND restores the default action on entry, so the same signal cannot enter the
        // handler over and over.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    std::set_terminate(onTerminate);

    struct sigaction action {};
    action.sa_handler = onStackSignal;
    // System calls that the signal interrupts in the watched thread are resumed where the system
    // allows it, instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(stackSignal, &action, nullptr);
}

// ---- turning raw records into payloads --------------------------------------------------------

struct Mapping {
    // The range is half open, from start up to but not including end. The offset is where the
    // range begins in the mapped file.
    std::uintptr_t start = 0, end = 0, offset = 0;
    std::string path;
};

std::string hex(std::uintptr_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

std::string signalName(int signal) {
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal " + std::to_string(signal);
    }
}

std::optional<std::uintptr_t> readHex(const std::string& text) {
    if (text.rfind("0x", 0) != 0 || text.size() < 3)
        return std::nullopt;
    try {
        std::size_t used = 0;
        const auto value = std::stoull(text.substr(2), &used, 16);
        // stoull() stops at the first character it cannot use, so "0x1g" would read as 1 without
        // this test.
        if (used != text.size() - 2)
            return std::nullopt;
        return static_cast<std::uintptr_t>(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Mapping> readMapping(const std::string& line) {
    // "start-end perms offset dev inode path"
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    if (!(in >> range >> perms >> offset >> dev >> inode))
        return std::nullopt;
    // Takes the rest of the line, so a path with spaces stays whole.
    std::getline(in >> std::ws, path);
    const auto dash = range.find('-');
    if (dash == std::string::npos)
        return std::nullopt;
    const auto start = readHex("0x" + range.substr(0, dash));
    const auto end = readHex("0x" + range.substr(dash + 1));
    const auto off = readHex("0x" + offset);
    // Anonymous memory has no path, and entries such as "[stack]" do not begin with a slash;
    // neither names a module.
    if (!start || !end || !off || path.empty() || path.front() != '/')
        return std::nullopt;
    return Mapping{*start, *end, *off, path};
}

std::optional<ProblemReporter::Payload> payloadOf(const fs::path& file) {
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::map<std::string, std::string> fields;
    std::vector<std::uintptr_t> frames;
    std::vector<Mapping> mappings;
    // The reader moves forward through the three parts. A record cut short by the dying process
    // still gives a payload from the lines it has, provided the kind was written.
    enum { header, inFrames, inMaps } part = header;
    std::string line;
    while (std::getline(in, line)) {
        if (part == header) {
            if (line == "frames") {
                part = inFrames;
                continue;
            }
            const auto space = line.find(' ');
            if (space != std::string::npos)
                fields[line.substr(0, space)] = line.substr(space + 1);
        } else if (part == inFrames) {
            if (line == "maps") {
                part = inMaps;
                continue;
            }
            // A line that is no address is skipped and the rest of the stack is kept.
            if (auto address = readHex(line))
                frames.push_back(*address);
        } else if (auto mapping = readMapping(line)) {
            mappings.push_back(*mapping);
        }
    }
    const auto kind = fields.find("kind");
    if (kind == fields.end() || (kind->second != "crash" && kind->second != "hang"))
        return std::nullopt;

    Json diagnostic = Json::object();
    if (auto it = fields.find("time"); it != fields.end()) {
        // A number that cannot be read costs its own field, not the whole payload; the other
        // conversions below work the same way.
        try {
            diagnostic["timestamp"] = Date(std::stod(it->second)).iso8601();
        } catch (const std::exception&) {
        }
    }
    if (auto it = fields.find("pid"); it != fields.end())
        diagnostic["pid"] = it->second;
    if (auto it = fields.find("signal"); it != fields.end()) {
        try {
            const int number = std::stoi(it->second);
            diagnostic["signal"] = signalName(number);
            diagnostic["signalNumber"] = number;
        } catch (const std::exception&) {
        }
    }
    if (auto it = fields.find("address"); it != fields.end())
        diagnostic["faultAddress"] = it->second;
    if (auto it = fields.find("reason"); it != fields.end())
        diagnostic["reason"] = it->second;
    if (auto it = fields.find("hang_ms"); it != fields.end()) {
        try {
            // Dividing by 1000.0 keeps the fraction: 2500 ms gives 2.5 seconds.
            diagnostic["hangDurationSeconds"] = std::stoll(it->second) / 1000.0;
        } catch (const std::exception&) {
        }
    }
    Json callStack = Json::array();
    std::map<std::string, std::uintptr_t> modules;
    for (const auto& m : mappings) {
        // Where the start of the file would lie in memory: a range at 0x7f1000 with offset 0x1000
        // gives 0x7f0000. A module has several ranges, and the lowest result is kept as its base.
        const auto base = m.start - m.offset;
        auto [it, inserted] = modules.emplace(m.path, base);
        if (!inserted)
            it->second = std::min(it->second, base);
    }
    for (const auto address : frames) {
        Json frame = {{"address", hex(address)}};
        const auto m = std::find_if(mappings.begin(), mappings.end(), [&](const Mapping& m) {
            return address >= m.start && address < m.end;
        });
        // An address outside the file mappings, such as generated code, keeps its place in the
        // stack with the address alone.
        if (m != mappings.end()) {
            frame["module"] = fs::path(m->path).filename().string();
            frame["modulePath"] = m->path;
            // The position in the module's file, which stays the same wherever the module was
            // loaded: 0x7f1234 in a range at 0x7f1000 with offset 0x1000 gives 0x1234.
            frame["offset"] = hex(address - m->start + m->offset);
        }
        callStack.push_back(std::move(frame));
    }
    diagnostic["callStack"] = std::move(callStack);
    Json images = Json::array();
    for (const auto& [path, base] : modules)
        images.push_back({{"path", path}, {"base", hex(base)}});
    diagnostic["modules"] = std::move(images);

    const bool crash = kind->second == "crash";
    // A list of pairs that begin with a text becomes a JSON object: one key, holding an array with
    // this one diagnostic.
    Json payload = {{crash ? "crashDiagnostics" : "hangDiagnostics", Json::array({diagnostic})}};
    ProblemReporter::Payload result;
    result.crashDiagnostics = crash ? 1 : 0;
    result.hangDiagnostics = crash ? 0 : 1;
    result.jsonRepresentation = json::compact(payload);
    return result;
}

void makeFolder(const fs::path& folder) {
    // Errors are not reported here; without the folder, opening a record in it fails later. The
    // mode is set on a folder that already existed too, so that it is open to its owner alone.
    std::error_code ec;
    fs::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
}

}  // namespace

void CrashDiagnostics::install(const fs::path& folder) {
    makeFolder(folder);
    const auto path = (folder / ("crash-" + std::to_string(::getpid()) + ".raw")).string();
    // The comparison leaves room for the ending zero. A path that does not fit is not copied; if
    // none was set before, crashPath stays empty and recordCrash() writes nothing.
    if (path.size() < sizeof(crashPath)) {
        std::memcpy(crashPath, path.c_str(), path.size() + 1);
    }
    // Comes after the path is in place, so a crash right after installation is recorded. A later
    // call can change the folder without installing the handlers again.
    std::call_once(installed, installHandlers);
}

std::vector<ProblemReporter::Payload> CrashDiagnostics::collect(const fs::path& folder) {
    struct Raw {
        fs::path path;
        fs::file_time_type time;
    };
    std::vector<Raw> raws;
    std::error_code ec;
    // With the error code given, a missing folder yields an empty range instead of an exception.
    // The files are gathered first, so removing them does not disturb the iteration.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        // is_regular_file() follows links, so links are excluded by a test of their own.
        if (entry.path().extension() == ".raw" && entry.is_regular_file(ec) &&
            !entry.is_symlink(ec)) {
            raws.push_back({entry.path(), entry.last_write_time(ec)});
        }
    }
    std::sort(raws.begin(), raws.end(), [](const Raw& a, const Raw& b) {
        // Oldest first; records of equal time are ordered by path, so the order is the same at
        // each run.
        return a.time != b.time ? a.time < b.time : a.path < b.path;
    });
    std::vector<ProblemReporter::Payload> payloads;
    for (const auto& raw : raws) {
        if (auto payload = payloadOf(raw.path))
            payloads.push_back(std::move(*payload));
        // Undecodable records are removed as well, so they are not tried again at every start.
        // From here on the returned payloads hold the only copy.
        fs::remove(raw.path, ec);
    }
    return payloads;
}

// ---- the hang watchdog ------------------------------------------------------------------------

namespace {

long long monotonicMilliseconds() {
    // The steady clock does not jump when the system time is set, which could otherwise look like
    // a hang or hide one.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Watches the thread that constructs it, so it must be made on that thread. The first silence
// counts from now, not from the first ping().
HangWatchdog::HangWatchdog(fs::path folder, double threshold)
    : folder_(std::move(folder)), threshold_(threshold), watched_(pthread_self()),
      lastPing_(monotonicMilliseconds()) {
    makeFolder(folder_);
    // Must come before the watching starts: without a handler, the default action of the stack
    // signal would end the process.
    std::call_once(installed, installHandlers);
    thread_ = std::thread([this] { watch(); });
}

HangWatchdog::~HangWatchdog() {
    // The thread tests this flag between its sleeps, so the join can take up to about one step.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void HangWatchdog::ping() { lastPing_ = monotonicMilliseconds(); }

void HangWatchdog::watch() {
    const auto thresholdMs = static_cast<long long>(threshold_ * 1000);
    // Looks four times per threshold, between every 10 and every 500 ms: a threshold of 0.2 s
    // gives 50 ms, and one of 2 s or more gives 500 ms.
    const auto step = std::chrono::milliseconds(std::clamp<long long>(thresholdMs / 4, 10, 500));
    long long reportedFor = -1;  // the ping time of the hang already reported
    int counter = 0;
    while (!stop_) {
        std::this_thread::sleep_for(step);
        const long long last = lastPing_;
        const long long silent = monotonicMilliseconds() - last;
        // One silence gives one record, however long it lasts. A new ping changes the time, so a
        // later hang is reported again.
        if (silent < thresholdMs || last == reportedFor)
            continue;
        reportedFor = last;
        // Reset before the signal is sent; otherwise the count from an earlier hang would pass for
        // the answer.
        hangFrameCount = -1;
        pthread_kill(watched_, stackSignal);
        // Waits up to 100 times 10 ms, about one second. A thread that does not answer in time
        // gives a count of 0, and the hang is still recorded, without frames.
        for (int i = 0; i < 100 && hangFrameCount.load() < 0 && !stop_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int count = std::max(0, hangFrameCount.load());
        const auto path = folder_ / ("hang-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(++counter) + ".raw");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        // The duration was measured before the stack was asked for, so it tells how long the
        // silence had lasted when it was noticed, not how long the hang went on.
        writeRecord(fd, "hang", 0, 0, nullptr, hangFrames, count, silent);
        ::close(fd);
    }
}

}  // namespace quillmere
