// What a stranger can send or plant: floods and drips from a host posing as the library, deeply
// nested or endless carrier output, keys of low order, ids that are paths, and symbolic links in
// the hand-over folder. Each case is bounded, so the whole table runs in seconds.

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FakeReceiver.hpp"
#include "QuillmereTransfer/Basics/Base64.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "QuillmereTransfer/Box/Box.hpp"
#include "QuillmereTransfer/Box/BoxClient.hpp"
#include "QuillmereTransfer/Box/BoxService.hpp"
#include "QuillmereTransfer/Carriers/CarrierProcess.hpp"
#include "Support/LoopbackServer.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestThreads.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::errorOf;
using testing::FakeReceiver;
using testing::LoopbackServer;
using testing::signedRequest;
using testing::TempDir;

constexpr std::uint64_t mebibyte = 1024 * 1024;

// ---- a host that answers badly ----

/// A raw TCP server on 127.0.0.1 that reads a request's header block and then answers with a
/// status line and `head` followed by `bodyBytes` zero bytes, written `step` bytes at a time with
/// `pause` between writes. It stops writing when the client goes away, when it is destroyed,
/// or after `giveUp`, and counts the body bytes it managed to hand to the socket.
class HostileServer {
public:
    struct Script {
        std::string head;  // header fields, each ending in "\r\n"
        std::uint64_t bodyBytes = 0;
        std::size_t step = 64 * 1024;
        std::chrono::milliseconds pause{0};
        std::chrono::seconds giveUp{30};
    };

    explicit HostileServer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on the loopback address");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread(quillmere::testing::failuresReported([this] { serve(); }));
    }
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;
    ~HostileServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::uint64_t bodySent() const { return sent_; }

private:
    void serve() {
        pollfd waiting{listener_, POLLIN, 0};
        while (!stop_ && ::poll(&waiting, 1, 50) <= 0) {
        }
        if (stop_)
            return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
            pollfd readable{client, POLLIN, 0};
            if (::poll(&readable, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string head = "HTTP/1.1 200 OK\r\n" + script_.head + "\r\n";
        writeAll(client, head.data(), head.size());
        const std::vector<char> zeros(script_.step, 0);
        const auto end = std::chrono::steady_clock::now() + script_.giveUp;
        while (!stop_ && sent_ < script_.bodyBytes && std::chrono::steady_clock::now() < end) {
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(zeros.size(), script_.bodyBytes - sent_));
            if (!writeAll(client, zeros.data(), n))
                break;
            sent_ += n;
            if (script_.pause.count() > 0)
                std::this_thread::sleep_for(script_.pause);
        }
        ::close(client);
    }

    /// Whether every byte went out; false once the client has gone.
    bool writeAll(int fd, const char* data, std::size_t size) {
        while (size > 0 && !stop_) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, 50) <= 0)
                continue;
            if (writable.revents & (POLLERR | POLLHUP))
                return false;
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return size == 0;
    }

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
};

TEST(HostileServerTests, FloodsAndDripsEndWithinTheirLimits) {
    const Identity library = Identity::make("本体");
    const Identity recorder = Identity::make("録音機");
    const std::string fourHundred = std::to_string(400 * mebibyte);

    enum class Call { status, mirror, audio };
    struct Case {
        std::string name;
        HostileServer::Script script;
        Call call;
        int curlCode;            // the HTTPError's code
        std::uint64_t mostSent;  // body bytes the host may get rid of before the client ends it
    };
    const Case cases[] = {
        // Announced up front: refused before any of the body is read.
        {"400 MiB announced for a JSON answer",
         {"Content-Length: " + fourHundred + "\r\n", 400 * mebibyte},
         Call::status,
         CURLE_FILESIZE_EXCEEDED,
         64 * mebibyte},
        {"400 MiB announced for a mirror envelope",
         {"Content-Length: " + fourHundred + "\r\n", 400 * mebibyte},
         Call::mirror,
         CURLE_FILESIZE_EXCEEDED,
         64 * mebibyte},
        {"400 MiB announced for audio",
         {"Content-Length: " + fourHundred + "\r\n", 400 * mebibyte},
         Call::audio,
         CURLE_FILESIZE_EXCEEDED,
         64 * mebibyte},
        // Not announced (the body ends when the connection closes): cut at the answer's cap.
        {"400 MiB unannounced for a JSON answer",
         {"Connection: close\r\n", 400 * mebibyte},
         Call::status,
         CURLE_FILESIZE_EXCEEDED,
         64 * mebibyte},
        // A byte every 50 ms keeps the transfer alive for ever: the deadline ends it.
        {"a dripping answer",
         {"Content-Length: 1000000\r\n", 1'000'000, 1, 50ms, 20s},
         Call::status,
         CURLE_OPERATION_TIMEDOUT,
         1'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer host(c.script);
        // The deadline the test gives the client: long enough for any honest answer here, far
        // shorter than the drip lasts.
        const BoxClient client(host.url(), recorder, library.card(), 10, 1.5);
        const auto start = std::chrono::steady_clock::now();
        try {
            switch (c.call) {
            case Call::status:
                client.status();
                break;
            case Call::mirror:
                client.mirror("000001-00000001.qmenv");
                break;
            case Call::audio:
                client.audio(1);
                break;
            }
            ADD_FAILURE() << "the answer was taken";
        } catch (const HTTPError& e) {
            EXPECT_EQ(e.code(), c.curlCode) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not the HTTP client's error: " << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_LE(host.bodySent(), c.mostSent);
    }
}

TEST(HostileServerTests, AnAnswerWithinItsCapStillArrives) {
    // The cap is on the body, not on the answer: a mirror envelope of 4 MiB (beyond the JSON
    // answers' cap) comes through, but fails its authentication like any unsigned answer.
    HostileServer host({"Content-Length: " + std::to_string(4 * mebibyte) + "\r\n", 4 * mebibyte});
    const Identity library = Identity::make("本体");
    const BoxClient client(host.url(), Identity::make("録音機"), library.card(), 10, 5);
    try {
        client.mirror("000001-00000001.qmenv");
        ADD_FAILURE() << "an unauthenticated answer was taken";
    } catch (const TransferError& e) {
        EXPECT_EQ(e, TransferError::unreachable("応答を確かめられません"));
    }
    EXPECT_EQ(host.bodySent(), 4 * mebibyte);
}

// ---- carrier output ----

TEST(HostileCarrierOutputTests, DeepNestingAndEndlessLinesAreDropped) {
    const std::string deep = std::string(60'000, '[') + std::string(60'000, ']');
    struct Case {
        std::string name;
        std::string line;
        bool isEvent;
    };
    const Case cases[] = {
        {"60,000 arrays deep in a member", R"({"event":"ready","x":)" + deep + "}", false},
        {"60,000 arrays deep alone", deep, false},
        {"60,000 objects deep", std::string(60'000, '{') + std::string(60'000, '}'), false},
        {"brackets inside a string do not count",
         R"({"event":"ready","x":")" + std::string(1000, '[') + "\"}", true},
        {"nesting at the limit",
         R"({"event":"ready","x":)" + std::string(CarrierProcess::maxDepth - 1, '[') +
             std::string(CarrierProcess::maxDepth - 1, ']') + "}",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CarrierProcess::parse(c.line).has_value(), c.isEvent);
    }

    // Output without a line feed is kept only up to the line limit, and the over-long line is
    // dropped up to its line feed; the lines after it count again.
    CarrierLineBuffer lines;
    const std::string block(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < 16 * CarrierLineBuffer::maxLine; sent += block.size()) {
        EXPECT_TRUE(lines.append(block).empty());
        ASSERT_LE(lines.kept(), CarrierLineBuffer::maxLine);
    }
    EXPECT_EQ(lines.append("tail\n{\"event\":\"approval\"}\npart"),
              std::vector<std::string>{"{\"event\":\"approval\"}"});
    EXPECT_EQ(lines.kept(), 4u);
    // A line of exactly the limit is kept whole.
    CarrierLineBuffer exact;
    EXPECT_EQ(exact.append(std::string(CarrierLineBuffer::maxLine, 'a') + "\n"),
              std::vector<std::string>{std::string(CarrierLineBuffer::maxLine, 'a')});
}

// ---- keys of low order ----

/// Points of small order on Curve25519 (and non-canonical forms of them): every private key
/// agrees the all-zero secret with them.
std::vector<std::string> lowOrderKeys() {
    const std::vector<std::vector<std::uint8_t>> points = {
        std::vector<std::uint8_t>(32, 0),  // 0
        [] {
            std::vector<std::uint8_t> one(32, 0);
            one[0] = 1;
            return one;
        }(),
        // A point of order 8.
        {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
         0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
         0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
        // p, which reduces to 0.
        [] {
            std::vector<std::uint8_t> p(32, 0xff);
            p[0] = 0xed;
            p[31] = 0x7f;
            return p;
        }(),
    };
    std::vector<std::string> keys;
    for (const auto& point : points)
        keys.push_back(base64::encode(point));
    return keys;
}

class LowOrderKeyTests : public ::testing::Test {
protected:
    Card lowOrderCard(const Identity& who, const std::string& key) const {
        Card card = who.card();
        card.publicKey = key;
        return card;
    }

    TempDir dir{"quillmere-low-order"};
    Box box{dir / "box"};
    Identity library = Identity::make("本体", Date(1'700'000'000));
    Identity attacker = Identity::make("なりすまし", Date(1'700'000'000));
    FakeReceiver receiver;
    BoxHTTP::Service service = receiver.service(box, library);
};

TEST_F(LowOrderKeyTests, AreRefusedWhereCardsAreRead) {
    EXPECT_TRUE(library.card().hasUsableKey());
    for (const auto& key : lowOrderKeys()) {
        SCOPED_TRACE(key);
        const Card card = lowOrderCard(attacker, key);
        EXPECT_FALSE(card.hasUsableKey());

        // Pairing over HTTP: not a card.
        const auto answer = service.handle(
            BoxHTTP::Request("POST", "/v1/requests", {}, JSONEncoder::box().data(card)),
            Date::now());
        EXPECT_EQ(answer, BoxHTTP::unreadableCard());
        EXPECT_TRUE(box.requests(library.id).empty());

        // A request card or a library card put into the folder by hand is not read.
        Box::writeAtomically(box.requestFile(library.id, card.id), JSONEncoder::box().encode(card));
        EXPECT_TRUE(box.requests(library.id).empty());
        fs::remove(box.requestFile(library.id, card.id));
        Box::writeAtomically(box.library(card.id) / "receiver.json",
                             JSONEncoder::box().encode(card));
        EXPECT_TRUE(box.libraries().empty());
        fs::remove_all(box.library(card.id));
    }
}

TEST_F(LowOrderKeyTests, AStoredCardThatCannotVerifyAnswers401WithoutInternalTexts) {
    // An approved card with a low-order or broken key: whatever the request, 401 and the
    // protocol's own text, never the cryptography layer's.
    std::vector<std::string> keys = lowOrderKeys();
    keys.push_back("***");
    keys.push_back(base64::encode(std::vector<std::uint8_t>(31, 7)));
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        receiver.approve(lowOrderCard(attacker, key));
        const auto request =
            signedRequest(attacker, library.card(), "GET", "/v1/status", {}, Date(1'800'000'000));
        const auto answer = service.handle(request, Date(1'800'000'000));
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(errorOf(answer), "署名を確かめられません");
        EXPECT_EQ(answer.headers.count("X-Quillmere-Reply"), 0u);
    }
}

TEST_F(LowOrderKeyTests, ALibraryCardWithSuchAKeyOrABadIdIsNotTakenAtHello) {
    Card badID = library.card();
    badID.id = "../../x";
    const Card cards[] = {lowOrderCard(library, lowOrderKeys().at(2)),
                          lowOrderCard(library, lowOrderKeys().at(0)), badID};
    for (const Card& card : cards) {
        SCOPED_TRACE(card.id + " " + card.publicKey);
        LoopbackServer host([&](const LoopbackServer::Request&) {
            return LoopbackServer::Reply{200, {}, JSONEncoder::box().data(card)};
        });
        try {
            BoxClient::hello(host.url(), 5);
            ADD_FAILURE() << "the card was taken";
        } catch (const TransferError& e) {
            EXPECT_EQ(e, TransferError::badCard(card.id));
        }
    }
}

// ---- ids that are paths ----

const std::string lib = "0123456789abcdef";
const std::string dev = "fedcba9876543210";

std::vector<std::string> badIDs() {
    return {"", "..", "../../x", std::string("..\0", 3), ".", "0123456789ABCDEF", "0123456789abcde",
            "0123456789abcdef0",
            // An absolute id; never a real system folder, in case a guard ever regresses.
            "/tmp/quillmere-absolute-id-never-used", "0123456789abcde/"};
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class HostileIDTests : public ::testing::Test {
protected:
    /// Every path under the test folder, so that a write or delete anywhere is seen.
    std::vector<std::string> everything() const {
        std::vector<std::string> paths;
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            paths.push_back(e.path().lexically_relative(dir.path()).string());
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    TempDir dir{"quillmere-ids"};
    Box box{dir / "box"};
};

TEST_F(HostileIDTests, IdsThatAreNotCardIdsNeverBecomePaths) {
    // Some content that a bad id could reach: another device's inbox, mirror and cards.
    box.put(bytes("e"), lib, dev);
    box.putMirror(bytes("m"), lib, dev, 1, 1);
    Box::writeAtomically(box.requestFile(lib, dev), "{}");
    Box::writeAtomically(box.approvedFile(lib, dev), "{}");
    Box::writeAtomically(dir / "outside.txt", "keep");
    const auto before = everything();

    for (const auto& id : badIDs()) {
        SCOPED_TRACE("id \"" + id + "\"");
        // Paths and writers refuse.
        EXPECT_THROW(box.inbox(lib, id), fs::filesystem_error);
        EXPECT_THROW(box.mirror(id, dev), fs::filesystem_error);
        EXPECT_THROW(box.requestFile(lib, id), fs::filesystem_error);
        EXPECT_THROW(box.approvedFile(id, dev), fs::filesystem_error);
        EXPECT_THROW(box.put(bytes("x"), lib, id), fs::filesystem_error);
        EXPECT_THROW(box.put(bytes("x"), id, dev), fs::filesystem_error);
        EXPECT_THROW(box.putMirror(bytes("x"), lib, id, 1, 2), fs::filesystem_error);
        Card card = Identity::make("機器").card();
        card.id = id;
        EXPECT_THROW(box.request(card, lib), fs::filesystem_error);
        EXPECT_THROW(box.approve(card, lib), fs::filesystem_error);
        EXPECT_THROW(box.publish(card), fs::filesystem_error);

        // Readers and deleters do nothing.
        EXPECT_TRUE(box.envelopes(lib, id).empty());
        EXPECT_TRUE(box.mirrors(id, dev).empty());
        EXPECT_EQ(box.pendingMirrors(lib, id), 0);
        EXPECT_EQ(box.outgoing(id, dev), (Box::Outgoing{0, 0}));
        EXPECT_EQ(box.status(id, lib), Box::PairingStatus::none);
        EXPECT_TRUE(box.requests(id).empty());
        box.clearMirrors(lib, id, 100);
        box.decline(id, lib);
        box.revoke(id, lib);
        box.revoke(dev, id);
        EXPECT_EQ(everything(), before);
    }
    EXPECT_EQ(box.envelopes(lib, dev).size(), 1u);
}

TEST_F(HostileIDTests, CardsAreReadOnlyUnderTheirOwnId) {
    const Card first = Identity::make("一台目").card();
    const Card second = Identity::make("二台目").card();
    box.request(first, lib);
    // A card under another device's file name, and cards whose ids are paths, are ignored.
    Box::writeAtomically(box.requestFile(lib, dev), JSONEncoder::box().encode(second));
    for (const auto& id : {std::string(".."), std::string("../../x")}) {
        Card bad = second;
        bad.id = id;
        Box::writeAtomically(box.library(lib) / "requests" / "aaaaaaaaaaaaaaaa.json",
                             JSONEncoder::box().encode(bad));
    }
    EXPECT_EQ(box.requests(lib), std::vector<Card>{first});

    // A library folder whose card names another library, or whose name is not an id.
    box.publish(first);
    Box::writeAtomically(box.library(dev) / "receiver.json", JSONEncoder::box().encode(second));
    Box::writeAtomically(dir / "box" / "libraries" / "not-an-id" / "receiver.json",
                         JSONEncoder::box().encode(second));
    EXPECT_EQ(box.libraryIDs(), (std::vector<std::string>{first.id, dev}));
    EXPECT_EQ(box.libraries(), std::vector<Card>{first});
}

// ---- symbolic links in the hand-over folder ----

class HostileLinkTests : public ::testing::Test {
protected:
    HostileLinkTests() {
        receiver.approve(recorder.card());
        std::ofstream(dir / "secret.txt") << "not for the device";
    }

    BoxHTTP::Response sendAs(std::string method, std::string target) {
        return service.handle(
            signedRequest(recorder, library.card(), std::move(method), std::move(target), {}, now),
            now);
    }

    const Date now{1'800'000'000};
    TempDir dir{"quillmere-links"};
    Box box{dir / "box"};
    Identity library = Identity::make("本体", Date(1'700'000'000));
    Identity recorder = Identity::make("録音機", Date(1'700'000'000));
    FakeReceiver receiver;
    BoxHTTP::Service service = receiver.service(box, library);
};

TEST_F(HostileLinkTests, APlantedLinkIsNeitherServedNorRead) {
    const std::string name = "000001-00000001.qmenv";
    const fs::path mirror = box.mirror(library.id, recorder.id);
    fs::create_directories(mirror);

    // A link named like a mirror file.
    fs::create_symlink(dir / "secret.txt", mirror / name);
    auto answer = sendAs("GET", "/v1/mirror/" + name);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(textOf(answer.body).find("not for the device"), std::string::npos);
    fs::remove(mirror / name);

    // A link in place of the device's mirror folder, to a folder holding such a file.
    fs::create_directories(dir / "elsewhere");
    std::ofstream(dir / "elsewhere" / name) << "not for the device";
    fs::remove(mirror);
    fs::create_symlink(dir / "elsewhere", mirror);
    EXPECT_EQ(sendAs("GET", "/v1/mirror/" + name).status, 404);
    EXPECT_FALSE(box.read(mirror / name));
    EXPECT_TRUE(box.read(dir / "elsewhere" / name));  // outside the folder: its own last step

    // A FIFO in a file's place is not waited on.
    fs::remove(mirror);
    fs::create_directories(mirror);
    ASSERT_EQ(::mkfifo((mirror / name).c_str(), 0600), 0);
    EXPECT_EQ(sendAs("GET", "/v1/mirror/" + name).status, 404);

    // Card files that are links are not cards, and do not count as a pairing state.
    const Card other = Identity::make("他の機器").card();
    Box::writeAtomically(dir / "card.json", JSONEncoder::box().encode(other));
    fs::create_directories(box.library(library.id) / "requests");
    fs::create_directories(box.library(library.id) / "approved");
    fs::create_symlink(dir / "card.json", box.requestFile(library.id, other.id));
    fs::create_symlink(dir / "card.json", box.approvedFile(library.id, other.id));
    EXPECT_TRUE(box.requests(library.id).empty());
    EXPECT_EQ(box.status(other.id, library.id), Box::PairingStatus::none);
}

TEST_F(HostileLinkTests, NothingIsWrittenOrDeletedThroughAPlantedFolderLink) {
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(box.library(library.id) / "inbox");
    fs::create_symlink(dir / "elsewhere", box.inbox(library.id, recorder.id));
    EXPECT_THROW(box.put(bytes("e"), library.id, recorder.id), fs::filesystem_error);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

    // Nor deleted through one: a link in place of the inbox and mirror folders leads elsewhere.
    fs::remove(box.inbox(library.id, recorder.id));
    for (const char* folder : {"inbox", "mirror"}) {
        fs::create_directories(dir / "elsewhere" / folder / recorder.id);
        std::ofstream(dir / "elsewhere" / folder / recorder.id / "000001-00000001.qmenv") << "keep";
        fs::remove_all(box.library(library.id) / folder);
        fs::create_symlink(dir / "elsewhere" / folder, box.library(library.id) / folder);
    }
    box.clearMirrors(library.id, recorder.id, 100);
    box.revoke(recorder.id, library.id);
    for (const char* folder : {"inbox", "mirror"})
        EXPECT_TRUE(fs::exists(dir / "elsewhere" / folder / recorder.id / "000001-00000001.qmenv"))
            << folder;
    // A link in an entry's own place goes, and what it points at stays.
    fs::remove(box.library(library.id) / "inbox");
    fs::create_directories(box.library(library.id) / "inbox");
    fs::create_symlink(dir / "elsewhere" / "inbox" / recorder.id,
                       box.inbox(library.id, recorder.id));
    box.revoke(recorder.id, library.id);
    EXPECT_FALSE(fs::exists(fs::symlink_status(box.inbox(library.id, recorder.id))));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "inbox" / recorder.id / "000001-00000001.qmenv"));

    // The root itself may be a link (a folder inside a cloud drive).
    fs::create_directories(dir / "real");
    fs::create_symlink(dir / "real", dir / "linked");
    const Box linked(dir / "linked");
    const auto file = linked.put(bytes("e"), library.id, recorder.id);
    EXPECT_EQ(linked.read(file), bytes("e"));
    // Written with a separator at its end, the root is the same folder.
    const Box slashed(dir.path().string() + "/linked/");
    EXPECT_EQ(slashed.read(file), bytes("e"));
    EXPECT_EQ(slashed.read(slashed.inbox(library.id, recorder.id) / file.filename()), bytes("e"));
}

}  // namespace
}  // namespace quillmere
