// The recorder's side, through the transfer client, against a library process: receiver, HTTP
// server on a port of the system's choice and a temporary hand-over folder.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "QuillmereCore/Records/MirrorBatch.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmerePipelineTests/Import/ImportTestFiles.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "QuillmereTransfer/Box/Box.hpp"
#include "QuillmereTransfer/Box/BoxClient.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestThreads.hpp"

// POSIX leaves the declaration to the program; passing it to posix_spawn gives the child the
// test's own environment.
extern char** environ;

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The library program as a child process, spoken to line by line; ended by its pid.
class LibraryProcess {
public:
    // Starts the program with the library folder and the hand-over folder as its two arguments and
    // ties its standard input and output to two pipes. Standard error is left alone, so its
    // messages appear among the test's own.
    LibraryProcess(const fs::path& root, const fs::path& box) {
        int in[2], out[2];
        // Close-on-exec keeps the parent's ends out of the child. Were the child to inherit in[1],
        // it would hold its own input open and would not see end of file when the destructor
        // closes toChild_.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipes");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 clears close-on-exec on the copies, so descriptors 0 and 1 survive the exec while
        // the pipe ends they came from do not.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string program = QUILLMERE_LIBRARY_PROGRAM;
        const std::string rootText = root.string(), boxText = box.string();
        // argv points into the three strings above, which therefore have to live until posix_spawn
        // returns; the null pointer ends the list.
        std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                                   const_cast<char*>(rootText.c_str()),
                                   const_cast<char*>(boxText.c_str()), nullptr};
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // With the child's ends closed on this side, a read of fromChild_ reports end of file once
        // the child is gone, rather than blocking.
        toChild_ = in[1];
        fromChild_ = out[0];
        if (rc != 0)
            throw std::runtime_error("the library program does not start");
    }
    LibraryProcess(const LibraryProcess&) = delete;
    LibraryProcess& operator=(const LibraryProcess&) = delete;
    // Gives the program 100 rounds of 50 ms, about 5 seconds, to end by itself, then kills it.
    // After killNow() pid_ is 0, so both the loop and the kill are passed over and just the pipes
    // are closed.
    ~LibraryProcess() {
        ::close(toChild_);  // end of input: the program stops its server and ends
        int status = 0;
        for (int i = 0; pid_ > 0 && i < 100; ++i) {
            // WNOHANG returns 0 while the child still runs; its pid means it has ended and been
            // reaped, and the number may then be given to another process, so pid_ is cleared.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        ::close(fromChild_);
    }

    /// Ends the program at once, as a crash would, by its pid.
    void killNow() {
        // A pid of 0 would address the test's own process group, so the guard has to come before
        // kill().
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Waiting here does more than reap the child: once it returns, the process is dead and can
        // no longer change files the test goes on to look at.
        waitpid(pid_, &status, 0);
        pid_ = 0;
    }

    /// The next line of the program's output, within 60 seconds; empty when none comes.
    std::string readLine() {
        // One deadline for the whole call: output that arrives in pieces does not extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            // A read can bring part of a line or several lines. What follows the newline stays in
            // buffer_ for the next call: "ok\n1\n" gives "ok" now and "1" later, without touching
            // the pipe.
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return {};
            pollfd fd{fromChild_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char chunk[4096];
            const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
            // End of file and a read error both give the empty answer; an unfinished line stays in
            // buffer_.
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Sends one command and takes the next line as its answer. Nothing in the text ties the two
    // together, so the ready line must have been read first and each command must be answered by
    // exactly one line. An empty result means the write fell short or no line came.
    std::string ask(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(toChild_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return {};
        return readLine();
    }

private:
    pid_t pid_ = 0;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
};

// istreambuf_iterator takes the raw bytes and skips no white space, which matters because the
// result is sealed and later compared byte by byte. A file that cannot be opened gives an empty
// vector.
std::vector<std::uint8_t> bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Turns the outcome of a client call into a number to compare: 200 when nothing is thrown, the
// server's status when it rejected the call, -1 for another kind of TransferError. Other
// exceptions pass through and fail the test.
int statusOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const TransferError& error) {
        return error.kind() == TransferError::Kind::rejected ? error.status() : -1;
    }
    return 200;
}

// Names uploads and serves as a command's id, so a fresh one marks a new command and a reused one
// a repeat.
std::string newName() { return text::lowercased(UUID::random().string()); }

// Follows one recorder through pairing, uploads, scans and finally its rights. The steps build on
// each other: the approval lets the uploads count, the first scan creates the conversation, and
// its id is what the audio and title requests name.
TEST(ReceivingEndToEndTests, ARecorderPairsSendsAndWorksWithinItsRights) {
    TempDir dir("quillmere-e2e");
    LibraryProcess library(dir / "library", dir / "box");
    const std::string readyLine = library.readLine();
    // The line reads "ready", the port, the library's id. An empty line from a timeout leaves word
    // empty and port at 0, which the check below catches.
    std::istringstream ready(readyLine);
    std::string word, libraryID;
    int port = 0;
    ready >> word >> port >> libraryID;
    if (word != "ready" || port <= 0) {
        // Where CI is "true" a server that does not start is a failure, so that the test cannot
        // drop out unnoticed; elsewhere it is skipped.
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true")
            FAIL() << "the library process did not start its server: " << readyLine;
        GTEST_SKIP() << "the library process could not start its server: " << readyLine;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    // Pairing.
    const Card card = BoxClient::hello(base, 10);
    EXPECT_EQ(card.id, libraryID);
    const Identity recorder = Identity::make("居間の Mac");
    const BoxClient client(base, recorder, card, 20);
    EXPECT_EQ(client.request(), Box::PairingStatus::requested);
    EXPECT_EQ(client.status().status, "requested");
    EXPECT_EQ(library.ask("approve " + recorder.id), "ok");
    // The same call as before the approval: asked again, it reports the present standing of the
    // pairing.
    EXPECT_EQ(client.request(), Box::PairingStatus::approved);
    EXPECT_EQ(client.status().status, "approved");

    // A chunk and a file.
    const Date start(1'797'240'000);
    writeToneFile(dir / "chunk.wav", 300, 2.0);
    writeToneFile(dir / "file.wav", 500, 1.0);
    EnvelopeMeta chunk;
    chunk.kind = EnvelopeMeta::Kind::chunk;
    chunk.device = "居間の Mac";
    chunk.startedAt = start;
    chunk.seq = 1;
    chunk.name = "chunk.wav";
    chunk.ext = "wav";
    // The copy keeps the device, start, sequence number and extension of the chunk; kind, name and
    // duration are what set it apart.
    EnvelopeMeta file = chunk;
    file.kind = EnvelopeMeta::Kind::file;
    file.name = "file.wav";
    file.duration = 1.0;
    // Kept for two later uses: sent again as the duplicate, and compared with the audio the
    // library hands back.
    const auto fileBytes = bytesOf(dir / "file.wav");
    client.put(Envelope::seal(bytesOf(dir / "chunk.wav"), chunk, recorder, card), newName());
    client.put(Envelope::seal(fileBytes, file, recorder, card), newName());
    EXPECT_EQ(client.status().waiting, 2);

    const Json scanned = Json::parse(library.ask("scan"));
    EXPECT_EQ(scanned["chunks"], 1);
    EXPECT_EQ(scanned["imported"], 1);
    EXPECT_TRUE(scanned["failed"].empty()) << scanned.dump();
    EXPECT_EQ(client.status().waiting, 0);
    EXPECT_TRUE(client.status().notTaken.empty());

    // A file that is no audio, and the same recording again under another start: neither
    // becomes a recording, and the recorder hears of both, by name, in its status.
    EnvelopeMeta noise = file;
    noise.name = "壊れた録音.wav";
    noise.startedAt = start.adding(60);
    const std::string junk = "RIFF, but nothing after it";
    client.put(
        Envelope::seal(std::vector<std::uint8_t>(junk.begin(), junk.end()), noise, recorder, card),
        newName());
    // The bytes are those of file.wav under a different name and start, so neither of those two
    // can be what marks it as a duplicate.
    EnvelopeMeta again = file;
    again.name = "もう一度.wav";
    again.startedAt = start.adding(120);
    client.put(Envelope::seal(fileBytes, again, recorder, card), newName());
    const Json later = Json::parse(library.ask("scan"));
    // A refused file and a duplicate have counts of their own and must not show up under "failed".
    EXPECT_EQ(later["refused"], 1) << later.dump();
    EXPECT_EQ(later["duplicates"], 1) << later.dump();
    EXPECT_TRUE(later["failed"].empty()) << later.dump();
    const auto status = client.status();
    EXPECT_EQ(status.waiting, 0);
    ASSERT_EQ(status.notTaken.size(), 2u);
    // Looked up by name, so the test does not depend on the order of the entries. The count is
    // checked before operator[], which would otherwise insert an empty entry for a missing name.
    std::map<std::string, BoxHTTP::NotTaken> byName;
    for (const auto& entry : status.notTaken)
        byName[entry.name] = entry;
    ASSERT_EQ(byName.count("もう一度.wav"), 1u);
    EXPECT_EQ(byName["もう一度.wav"].outcome, BoxHTTP::NotTaken::Outcome::duplicate);
    ASSERT_EQ(byName.count("壊れた録音.wav"), 1u);
    EXPECT_EQ(byName["壊れた録音.wav"].outcome, BoxHTTP::NotTaken::Outcome::refused);
    EXPECT_TRUE(byName["壊れた録音.wav"].reason) << "refused without a reason";
    {
        // The test opens the library's files itself, beside the running process; the block ends
        // that connection before the next step. The four uploads split into 2 received, 1 refused
        // and 1 duplicate.
        Store view(AppPaths(dir / "library"), true);
        const Device device = *view.device(recorder.id);
        EXPECT_EQ(device.receivedCount, 2);  // the chunk and the first file
        EXPECT_EQ(device.refusedCount, 1);
        EXPECT_EQ(device.duplicateCount, 1);
    }

    std::int64_t conversation = 0;
    {
        Store view(AppPaths(dir / "library"), true);
        // Looked up by the device's name, not its id; at() throws, and so fails the test, when
        // nothing is open under that name.
        const auto chunks = view.openChunks().at("居間の Mac");
        ASSERT_EQ(chunks.size(), 1u);
        ASSERT_TRUE(chunks[0].audioPath);
        EXPECT_TRUE(chunks[0].audioPath->starts_with("chunks/" + AppPaths::dayDirectory(start)));
        EXPECT_NEAR(chunks[0].duration, 2.0, 0.01);
        EXPECT_TRUE(fs::exists(view.paths.audio() / *chunks[0].audioPath));
        const auto recordings = view.recentRecordings(1);
        ASSERT_EQ(recordings.size(), 1u);
        EXPECT_EQ(recordings[0].originalName, "file.wav");
        conversation = *view.conversationID(recordings[0].id);
    }

    // Without the mirror the device has no rights at all.
    EXPECT_EQ(library.ask("access " + recorder.id + " 1 1"), "ok");
    EXPECT_EQ(client.access(), BoxHTTP::Access{});
    EXPECT_EQ(statusOf([&] { client.audio(conversation); }), 403);
    // This one command goes out three times with the same id: refused here with 403, then accepted
    // twice below. The refusal must not use up the id, or the title would never be set.
    BoxHTTP::Command title;
    title.id = newName();
    title.kind = BoxHTTP::Command::Kind::title;
    title.conversation = conversation;
    title.text = "新しい題";
    title.created = Date::now();
    EXPECT_EQ(statusOf([&] { client.command(title); }), 403);

    // With it: the mirror, the audio and a command carried out once.
    EXPECT_EQ(library.ask("mirror " + recorder.id + " on"), "ok");
    EXPECT_EQ(library.ask("transcribe " + std::to_string(conversation) + " こんにちは"), "ok");
    EXPECT_EQ(Json::parse(library.ask("scan"))["mirrored"], 1);
    // Just the mirror was switched on in between. The two flags set by "access" earlier were kept
    // and take effect now.
    EXPECT_EQ(client.access(), (BoxHTTP::Access{true, true, true}));
    const auto names = client.mirrors();
    ASSERT_EQ(names.size(), 1u);
    // The reverse of the uploads: the library is the sender here, so the recorder opens the
    // envelope with its own identity and the library's card.
    const auto opened = Envelope::open(client.mirror(names[0]), recorder, card);
    EXPECT_EQ(opened.meta.kind, EnvelopeMeta::Kind::mirror);
    const auto batch = MirrorBatch::fromJSON(opened.payload);
    EXPECT_TRUE(batch.reset);
    ASSERT_EQ(batch.conversations.size(), 1u);
    EXPECT_EQ(batch.conversations[0].id, conversation);
    client.deleteMirror(names[0]);
    EXPECT_TRUE(client.mirrors().empty());

    const auto [audioMeta, audio] = client.audio(conversation);
    EXPECT_EQ(audioMeta.kind, EnvelopeMeta::Kind::audio);
    EXPECT_EQ(audioMeta.ext, "wav");
    EXPECT_EQ(audio, fileBytes);

    EXPECT_EQ(statusOf([&] { client.command(title); }), 200);
    EXPECT_EQ(statusOf([&] { client.command(title); }), 200);
    // Two accepted sends and one refused, yet a single change: the second 200 only confirms what
    // was already done.
    EXPECT_EQ(library.ask("changed"), "1");
    {
        Store view(AppPaths(dir / "library"), true);
        EXPECT_EQ(view.conversation(conversation)->title, "新しい題");
    }
}

/// The hidden files beside the envelopes, written before they are moved into place.
std::vector<fs::path> temporaryEnvelopes(const fs::path& box) {
    std::vector<fs::path> found;
    std::error_code ec;
    // Error codes instead of exceptions: a missing folder gives an empty list, and a failing step
    // ends the walk with what was found so far.
    for (fs::recursive_directory_iterator it(box, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Both parts are needed: ".abc.qmenv.Zq81Lm" matches, "abc.qmenv" fails on both counts.
        if (name.starts_with(".") && name.find(".qmenv.") != std::string::npos)
            found.push_back(it->path());
    }
    return found;
}

// Kills the library during an upload, adds handmade leftovers, then starts a second process over
// the same two folders. The folders, the recorder and the library's id are declared outside the
// inner block because both halves use them.
TEST(ReceivingEndToEndTests, ALibraryKilledDuringAnUploadLeavesNothingAfterItsRestart) {
    TempDir dir("quillmere-e2e");
    const fs::path root = dir / "library", boxRoot = dir / "box";
    const Identity recorder = Identity::make("居間の Mac");
    std::string libraryID;
    {
        LibraryProcess library(root, boxRoot);
        std::istringstream ready(library.readLine());
        std::string word;
        int port = 0;
        ready >> word >> port >> libraryID;
        if (word != "ready" || port <= 0) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true")
                FAIL() << "the library process did not start its server";
            GTEST_SKIP() << "the library process could not start its server";
        }
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        const Card card = BoxClient::hello(base, 10);
        const BoxClient client(base, recorder, card, 20);
        client.request();
        ASSERT_EQ(library.ask("approve " + recorder.id), "ok");

        // One chunk reaches the inbox whole; the next upload is under way when the library dies.
        writeToneFile(dir / "chunk.wav", 300, 2.0);
        EnvelopeMeta chunk;
        chunk.kind = EnvelopeMeta::Kind::chunk;
        chunk.device = "居間の Mac";
        chunk.startedAt = Date(1'797'240'000);
        chunk.seq = 1;
        chunk.name = "chunk.wav";
        chunk.ext = "wav";
        client.put(Envelope::seal(bytesOf(dir / "chunk.wav"), chunk, recorder, card), newName());
        // 24 MiB, 25,165,824 bytes, to make it likely that the upload is still running 100 ms
        // later. Should it finish sooner, the handmade leftovers below still give the restart
        // something to clear.
        const std::vector<std::uint8_t> big(24 * 1024 * 1024, 7);
        EnvelopeMeta file = chunk;
        file.kind = EnvelopeMeta::Kind::file;
        file.name = "long.wav";
        const auto sealed = Envelope::seal(big, file, recorder, card);
        std::thread upload(quillmere::testing::failuresReported([&] {
            try {
                client.put(sealed, newName());
            } catch (const std::exception&) {
                // The library died under it: what the recorder sees is a failed upload.
            }
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Killed before the join: the broken connection is what ends the put(). The join must then
        // come before the block ends, since the thread refers to client and sealed.
        library.killNow();
        upload.join();
    }

    // What a crash leaves: whatever the kill caught half-written, and as a killed write of an
    // envelope and a killed import leave them.
    const fs::path inbox = Box(boxRoot).inbox(libraryID, recorder.id);
    // The unnamed stream is closed at the end of the statement, so the later change of the file's
    // time is not undone by a late write.
    std::ofstream(inbox / ("." + newName() + ".qmenv.Zq81Lm"), std::ios::binary) << "half";
    fs::create_directories(root / "tmp");
    // Unlike the envelopes, this copy is not made older; it is expected to be gone all the same.
    std::ofstream(root / "tmp" / (newName() + ".wav"), std::ios::binary) << "copy";
    // Restarted later than any upload may take, so that every leftover is old enough to go.
    for (const auto& leftover : temporaryEnvelopes(boxRoot))
        fs::last_write_time(leftover, fs::file_time_type::clock::now() -
                                          InboxReceiver::leftoverAge - std::chrono::seconds(5));

    LibraryProcess restarted(root, boxRoot);
    // No skipping here: the program has already started once in this test, so a second start that
    // fails is a real failure.
    ASSERT_TRUE(restarted.readLine().starts_with("ready"));
    const Json scanned = Json::parse(restarted.ask("scan"));
    // The chunk that was uploaded whole must outlive both the crash and the clearing of leftovers.
    EXPECT_EQ(scanned["chunks"], 1) << scanned.dump();
    EXPECT_TRUE(temporaryEnvelopes(boxRoot).empty());
    EXPECT_TRUE(!fs::exists(root / "tmp") || fs::is_empty(root / "tmp"));
}

}  // namespace
}  // namespace quillmere::testing
