/*
 * Runs a carrier program as a child process and turns its standard output into events for a
 * handler. After the launch, one detached thread waits for the process while another reads its
 * pipe; both work on a reference-counted state that can outlive the owning object. Bytes pass
 * through the line buffer, the JSON parser and then the handler, which is called without the state
 * lock held. Both threads report to the same finishing step, and the later of the two sends the
 * exit event. Once a launch has succeeded, a second start throws.
 */
#include "QuillmereTransfer/Carriers/CarrierProcess.hpp"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereCore/Text/Numbers.hpp"

extern char** environ;

namespace quillmere {

namespace {

/// A file descriptor closed when it goes away.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Closes the descriptor held so far before taking the other one; the self check keeps a
    // self-move from closing its own descriptor.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    // Gives up ownership without closing: the caller must close the returned descriptor.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        // With -1 marking an empty holder, a second reset closes nothing, which matters because
        // the number may already belong to another file.
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

/// Both ends close on exec, so no other child (another carrier started later) keeps a copy:
/// a life-line held open by a sibling would never reach its end.
std::pair<Fd, Fd> makePipe() {
    int fds[2];
    // Setting the flag in the same call leaves no moment in which another thread's launch could
    // inherit these ends.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    return {Fd(fds[0]), Fd(fds[1])};
}

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    // The regular-file test is needed because a directory with search permission also passes X_OK.
    // A symbolic link is judged by its target.
    return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string textOf(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "true" : "false";
    if (value.is_number_integer())
        return value.dump();  // signed and unsigned alike
    if (value.is_number_float()) {
        // Below 2^53 whole doubles are exact and fit the 64-bit cast, so 8124.0 becomes "8124";
        // 0.5 goes on to the shortest form.
        const double d = value.get<double>();
        // A whole number is written without a fraction ("8124"), like an integer.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0)
            return std::to_string(static_cast<std::int64_t>(d));
        return numbers::formatShortest(d);
    }
    return json::compact(value);  // arrays and objects: their JSON text
}

// Flattens an object to text, leaving out null members and the one named `skip`:
// {"event":"ready","port":8124,"x":null} with "event" skipped gives port = "8124". The caller must
// pass an object.
CarrierProcess::TextMap textMap(const Json& object, std::string_view skip = {}) {
    CarrierProcess::TextMap map;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.value().is_null() || (!skip.empty() && it.key() == skip))
            continue;
        map[it.key()] = textOf(it.value());
    }
    return map;
}

/// Whether the JSON text nests arrays and objects deeper than `limit`, counted outside strings.
/// Malformed text may pass; the parser refuses it afterwards.
bool nestsDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string and brackets behind it stay uncounted.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, "[[[" is refused at the third bracket, without reading the rest.
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

bool isURL(const std::string& text) {
    if (text.empty())
        return false;
    CURLU* url = curl_url();
    if (!url)
        return false;
    // The flag admits schemes that libcurl cannot transfer itself. A text without a scheme still
    // fails, as no default is requested.
    const bool ok =
        curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    curl_url_cleanup(url);
    return ok;
}

}  // namespace

// ---- events ----

CarrierProcess::Event CarrierProcess::Event::login(std::string url) {
    // Like the other factories, fills just the field of its kind; the rest keep their defaults, so
    // the defaulted comparison of two events works as expected.
    Event e;
    e.kind = Kind::login;
    e.url = std::move(url);
    return e;
}
CarrierProcess::Event CarrierProcess::Event::ready(TextMap values) {
    Event e;
    e.kind = Kind::ready;
    e.values = std::move(values);
    return e;
}
CarrierProcess::Event CarrierProcess::Event::peers(std::vector<TextMap> peers) {
    Event e;
    e.kind = Kind::peers;
    e.list = std::move(peers);
    return e;
}
CarrierProcess::Event CarrierProcess::Event::error(std::string message) {
    Event e;
    e.kind = Kind::error;
    e.message = std::move(message);
    return e;
}
CarrierProcess::Event CarrierProcess::Event::exited(std::int32_t code) {
    Event e;
    e.kind = Kind::exited;
    e.code = code;
    return e;
}
CarrierProcess::Event CarrierProcess::Event::approval() {
    Event e;
    e.kind = Kind::approval;
    return e;
}

std::optional<CarrierProcess::Event> CarrierProcess::parse(std::string_view line) {
    // Must come before the parse, since this scan needs constant stack however deep the line
    // nests.
    if (nestsDeeperThan(line, maxDepth))
        return std::nullopt;
    const auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const Json& object = *parsed;
    const auto event = object.find("event");
    if (event == object.end() || !event->is_string())
        return std::nullopt;
    const std::string name = event->get<std::string>();

    if (name == "login") {
        const auto url = object.find("url");
        // A login event is of no use without its address, so a missing, non-text or malformed one
        // makes the whole line no event.
        if (url == object.end() || !url->is_string() || !isURL(url->get<std::string>()))
            return std::nullopt;
        return Event::login(url->get<std::string>());
    }
    if (name == "approval")
        return Event::approval();
    if (name == "ready")
        return Event::ready(textMap(object, "event"));
    if (name == "peers") {
        std::vector<TextMap> peers;
        const auto member = object.find("peers");
        if (member != object.end() && member->is_array()) {
            for (const auto& element : *member) {
                if (!element.is_object()) {
                    // One element that is not an object empties the list: [{"a":1},5] yields no
                    // peers, not one. The event is still sent, as it is when the member is missing
                    // or not an array.
                    peers.clear();
                    break;
                }
                peers.push_back(textMap(element));
            }
        }
        return Event::peers(std::move(peers));
    }
    if (name == "error") {
        const auto message = object.find("message");
        if (message != object.end() && message->is_string())
            return Event::error(message->get<std::string>());
        // An error without readable text is still reported, with a general message in its place.
        return Event::error("不明なエラー");
    }
    return std::nullopt;
}

// ---- lines ----

std::vector<std::string> CarrierLineBuffer::append(std::string_view bytes) {
    // Input may be cut anywhere: "ab" followed by "c\nd" returns nothing, then "abc", and keeps
    // "d" for the next call.
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        const std::size_t newline = bytes.find('\n');
        const std::string_view part = bytes.substr(0, newline);
        if (!dropping_) {
            // Tested before appending, so the buffer stays within the limit; a line of exactly
            // `maxLine` bytes is still kept.
            if (buffer_.size() + part.size() > maxLine) {
                buffer_.clear();
                buffer_.shrink_to_fit();
                dropping_ = true;
            } else {
                buffer_.append(part);
            }
        }
        if (newline == std::string_view::npos)
            break;
        if (!dropping_)
            lines.push_back(std::move(buffer_));
        // After the move above the string's content is unspecified, so it is cleared before the
        // next line starts.
        buffer_.clear();
        dropping_ = false;
        bytes.remove_prefix(newline + 1);
    }
    return lines;
}

// ---- locating ----

std::optional<std::filesystem::path> executableFolder() {
    std::error_code ec;
    // The error_code overload reports an unreadable link as absent instead of throwing.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty())
        return std::nullopt;
    return self.parent_path();
}

std::optional<std::filesystem::path> CarrierProcess::locate(std::string_view name) {
    // A slash would let the name lead out of the folders searched below.
    if (name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    // The order of insertion is the order of search, and the first executable match wins.
    std::vector<std::filesystem::path> folders;
    if (const char* dir = std::getenv("QUILLMERE_CARRIERS"); dir && *dir)
        folders.emplace_back(dir);
    if (auto own = executableFolder()) {
        // An installed layout keeps its helper programs in "Helpers" beside the program's own
        // folder; a program run from its build folder finds them next to itself.
        folders.push_back(own->parent_path() / "Helpers");
        folders.push_back(*own);
    }
    for (const auto& folder : folders) {
        const auto candidate = folder / std::string(name);
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

// ---- the run ----

struct CarrierProcess::Shared {
    // Guards the fields below; never held while the handler runs.
    std::mutex lock;
    CarrierLineBuffer buffer;
    bool eof = false;
    std::optional<std::int32_t> exitCode;
    // Set under the lock together with the decision to report, so the exit event goes out once.
    bool reported = false;
    bool started = false;
    bool ended = false;  // the process has ended (it may not be reaped yet)
    // Meaningful only once `started` is set; kill with -1 would address every process this one may
    // signal.
    pid_t pid = -1;

    // Held while the handler runs, so that the owner's destructor waits for a call in flight.
    // Recursive: the handler itself may let go of the owner.
    std::recursive_mutex delivery;
    // Set by the owner's destructor; later events are then dropped while the threads finish their
    // work.
    bool detached = false;
    Handler handler;

    void deliver(const Event& event) {
        std::lock_guard guard(delivery);
        if (!detached && handler)
            handler(event);
    }

    void feed(const char* bytes, std::size_t count) {
        std::vector<std::string> lines;
        {
            std::lock_guard guard(lock);
            // The lock covers just the cutting into lines. It is released before delivery so that
            // the handler can call `stop` or `isRunning`, which take the same non-recursive lock.
            lines = buffer.append(std::string_view(bytes, count));
        }
        for (const auto& line : lines)
            if (auto event = CarrierProcess::parse(line))
                deliver(*event);
    }

    // Called once by each thread with its half of the news: the reader passes (true, none), the
    // waiter (false, 3), say. Whichever comes second finds both halves and reports 3. The reader
    // calls it after its last `feed` has returned, so line events come first.
    void finish(bool endOfOutput, std::optional<std::int32_t> code) {
        std::optional<std::int32_t> report;
        {
            std::lock_guard guard(lock);
            if (endOfOutput)
                eof = true;
            if (code)
                exitCode = code;
            if (eof && exitCode && !reported) {
                reported = true;
                report = exitCode;
            }
        }
        if (report)
            deliver(Event::exited(*report));
    }
};

CarrierProcess::CarrierProcess(std::filesystem::path executable, std::vector<std::string> arguments,
                               std::map<std::string, std::string> environment)
    : executable_(std::move(executable)), arguments_(std::move(arguments)),
      environment_(std::move(environment)), shared_(std::make_shared<Shared>()) {}

CarrierProcess::~CarrierProcess() {
    {
        // Past this block no new handler call begins. The lock is recursive, so a handler that
        // destroys the owner on its own thread does not block here.
        std::lock_guard guard(shared_->delivery);
        shared_->detached = true;
    }
    // Closing the write end of the life-line is what makes a still running carrier end.
    if (lifeline_ >= 0)
        ::close(lifeline_);
}

void CarrierProcess::start(Handler handler) {
    {
        std::lock_guard guard(shared_->lock);
        if (shared_->started)
            throw std::logic_error("carrier already started");
    }
    {
        std::lock_guard guard(shared_->delivery);
        // Stored before the launch, because events can arrive as soon as the reading thread runs.
        shared_->handler = std::move(handler);
    }

    auto [lifeRead, lifeWrite] = makePipe();
    auto [outRead, outWrite] = makePipe();

    std::vector<std::string> argStore;
    argStore.push_back(executable_.string());
    argStore.insert(argStore.end(), arguments_.begin(), arguments_.end());
    argStore.emplace_back("--lifeline");
    std::vector<char*> argv;
    // Pointers are taken only after `argStore` is complete, since a growing vector would move its
    // strings. The list must end with a null pointer.
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    std::vector<char*> envp;
    // Without overrides the child gets this process's environment as it is. Otherwise inherited
    // entries whose name is overridden are left out, so PATH=/a gives way to a PATH in
    // `environment_`.
    char** childEnv = environ;
    if (!environment_.empty()) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            const auto eq = entry.find('=');
            const std::string key(entry.substr(0, eq));
            if (environment_.count(key))
                continue;
            envStore.emplace_back(entry);
        }
        for (const auto& [key, value] : environment_)
            envStore.push_back(key + "=" + value);
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        childEnv = envp.data();
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0 and 1 survive exec, while the original pipe ends close there.
    posix_spawn_file_actions_adddup2(&actions, lifeRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    // The child starts with no blocked signals and default dispositions, whatever this process
    // set up for itself, so that SIGTERM from `stop` ends it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags the signal mask and the default set prepared above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc;
    {
        std::lock_guard guard(shared_->lock);
        // Launched under the lock, so other threads see `started` and `pid` change together. The
        // call returns the error number itself, which is why `rc` and not errno is thrown below.
        rc = ::posix_spawn(&pid, executable_.c_str(), &actions, &attributes, argv.data(), childEnv);
        if (rc == 0) {
            shared_->started = true;
            shared_->pid = pid;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), executable_.string());

    // The parent keeps only the write end of the life-line and the read end of the output.
    lifeRead.reset();
    // If the parent kept this copy, reading the output would never reach its end.
    outWrite.reset();
    lifeline_ = lifeWrite.release();

    // The threads capture this copy and not the object, which may be destroyed while they run.
    auto shared = shared_;
    try {
        std::thread([shared, pid] {
            // Wait without reaping first: `stop` may signal the pid only while it cannot belong
            // to another process, so the child is reaped under the lock after `ended` is set.
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
                   errno == EINTR) {
            }
            int status = 0;
            {
                std::lock_guard guard(shared->lock);
                shared->ended = true;
                // Returns promptly, as the child has already ended; holding the lock keeps `stop`
                // from signalling the pid once it is released.
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
            // An exit with status 3 gives 3; an end by SIGTERM gives that signal's number, 15 on
            // Linux.
            std::int32_t code = status;
            if (WIFEXITED(status))
                code = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                code = WTERMSIG(status);
            // Called after the lock is released, because `finish` takes it again.
            shared->finish(false, code);
        }).detach();
    } catch (...) {
        // Nobody could reap the child: end it here rather than leave it behind.
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard guard(shared_->lock);
        shared_->ended = true;
        throw;
    }

    // Takes the descriptor by value, so the reading thread owns it and closes it.
    auto reader = [shared](Fd out) {
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::read(out.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means that the last holder of the write end has closed it, which can come
            // before or after the end of the process; a read error counts as the end too.
            if (n <= 0)
                break;
            shared->feed(chunk, static_cast<std::size_t>(n));
        }
        out.reset();
        shared->finish(true, std::nullopt);
    };
    try {
        std::thread(reader, std::move(outRead)).detach();
    } catch (...) {
        // The waiting thread already runs and will reap the child, so a signal is enough. Without
        // a reader the end of output is not recorded, and no exit event follows.
        stop();
        throw;
    }
}

bool CarrierProcess::isRunning() const {
    std::lock_guard guard(shared_->lock);
    return shared_->started && !shared_->ended;
}

void CarrierProcess::stop() {
    // The waiter sets `ended` and reaps under this same lock, so the pid still belongs to the
    // child when it is signalled.
    std::lock_guard guard(shared_->lock);
    if (shared_->started && !shared_->ended)
        ::kill(shared_->pid, SIGTERM);
}

}  // namespace quillmere
