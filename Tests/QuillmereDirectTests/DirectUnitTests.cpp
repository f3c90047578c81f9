/*
 * Checks the parts of the direct connection that can be tested without a network: looking up
 * command line words, node keys and the file that keeps them, and the relay's message format. The
 * key file tests share a fixture that gives each of them a fresh folder. The wire tests encode
 * messages and decode them again, then damage encoded ones to see them refused. The login test
 * joins the two halves, signing the wire format's login text with a node key.
 */
#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "QuillmereDirect/DirectArguments.hpp"
#include "QuillmereDirect/NodeKey.hpp"
#include "QuillmereDirect/RelayWire.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

TEST(DirectArgumentTests, TakesTheWordAfterTheFirstExactFlag) {
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> dir;
    };
    const Case cases[] = {
        {{"qm-direct", "serve", "--dir", "/a"}, "/a"},
        {{"qm-direct", "serve", "--dir", "/a", "--dir", "/b"}, "/a"},  // first one counts
        {{"qm-direct", "serve", "--dir"}, std::nullopt},               // last word: absent
        {{"qm-direct", "serve", "--dir=/a"}, std::nullopt},            // joined: not the flag
        {{"qm-direct", "serve", "-dir", "/a"}, std::nullopt},          // one dash: not the flag
        {{"qm-direct", "serve", "x", "--dir", "--lifeline"}, "--lifeline"},
        {{"--dir", "serve", "/a"}, "serve"},  // the program name is searched too
        {{"qm-direct", "dial"}, std::nullopt},
    };
    // The word after the flag is taken as it stands, even when it looks like a flag itself, so
    // "--dir --lifeline" yields "--lifeline".
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        EXPECT_EQ(directArgument(c.words, "--dir"), c.dir);
    }
}

TEST(DirectArgumentTests, TheLifelineCountsWhereverItStands) {
    // Unlike an argument, a flag needs no word after it and so counts in last place too; only the
    // whole word matches, so "--lifeline=true" does not.
    EXPECT_TRUE(hasDirectFlag({"qm-direct", "--lifeline", "serve"}, "--lifeline"));
    EXPECT_TRUE(hasDirectFlag({"qm-direct", "serve", "--dir", "/a", "--lifeline"}, "--lifeline"));
    EXPECT_FALSE(hasDirectFlag({"qm-direct", "serve", "--lifeline=true"}, "--lifeline"));
}

TEST(DirectNodeKeyTests, MakesTheEd25519PublicKeyOfTheSeed) {
    // The first test vector of RFC 8032.
    const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    std::array<std::uint8_t, 32> secret{};
    // Two hex digits make one byte: i = 0 reads "9d" as 157, i = 1 reads "61" as 97.
    for (std::size_t i = 0; i < 32; ++i)
        secret[i] = static_cast<std::uint8_t>(std::stoi(seed.substr(2 * i, 2), nullptr, 16));
    const NodeKey key = NodeKey::fromSecret(secret);
    EXPECT_EQ(key.nodeCode(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // The vector signs an empty message. Ed25519 signatures are deterministic, so the result can
    // be compared with fixed text.
    const std::vector<std::uint8_t> empty;
    const auto signature = key.sign(empty);
    // A signature has 64 bytes and a public key 32, so viewing it as a key prints its first half
    // only. The verification below depends on the other half as well.
    EXPECT_EQ(nodeCode(*reinterpret_cast<const NodePublicKey*>(signature.data())),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155");
    EXPECT_TRUE(verifyNodeSignature(key.publicKey(), empty, signature));
    const std::vector<std::uint8_t> other{1};
    EXPECT_FALSE(verifyNodeSignature(key.publicKey(), other, signature));
}

TEST(DirectNodeKeyTests, ReadsOnlyLowerCaseNodeCodesOfSixtyFourDigits) {
    const NodeKey key = NodeKey::generate();
    EXPECT_EQ(parseNodeCode(key.nodeCode()), key.publicKey());
    // A generated code could by chance hold digits only, and then upper case would change nothing
    // and the code would rightly be accepted. In that case the list below puts an "A" in front of
    // the last 63 digits instead.
    std::string upper = key.nodeCode();
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string refused[] = {
        upper.find_first_of("ABCDEF") == std::string::npos ? "A" + upper.substr(1) : upper,
        key.nodeCode().substr(1),
        key.nodeCode() + "0",
        "",
        std::string(63, '0') + "g",
        std::string(63, '0') + " ",
    };
    // The codes of 63 and 65 digits and the empty one test the length; those ending in "g" or a
    // space have the right length, so only the check of the characters can refuse them.
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseNodeCode(text), std::invalid_argument);
    }
}

class DirectKeyFileTests : public ::testing::Test {
protected:
    TempDir temp{"quillmere-direct-key"};
    // Neither "carriers" nor "p2p" exists at first, so loading a key has to make both levels.
    // These paths are built from `temp`, which must therefore be declared before them.
    fs::path dir = temp / "carriers" / "p2p";
    fs::path file = dir / "secret.key";
};

TEST_F(DirectKeyFileTests, FirstRunMakesAPrivateFolderAndKeyThatLaterRunsKeep) {
    const auto oldMask = ::umask(0);  // the modes must not depend on the process's umask
    const NodeKey first = loadNodeKey(dir);
    ::umask(oldMask);
    // The file holds the bare 32 bytes of the secret, with no header or line end.
    ASSERT_EQ(fs::file_size(file), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The folder made on the way to the key's own must be just as private.
    ASSERT_EQ(::stat(dir.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The second load finds the file and must return the same identity rather than make another.
    EXPECT_EQ(loadNodeKey(dir).nodeCode(), first.nodeCode());
    // No temporary file is left beside the key.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(DirectKeyFileTests, AFileOfAnyOtherLengthIsReplacedByANewKey) {
    // Empty, one byte short, one byte long, and twice the length.
    for (const std::size_t length : {0u, 31u, 33u, 64u}) {
        SCOPED_TRACE(length);
        fs::create_directories(dir);
        // Only the first pass creates this file, with the modes the process's umask gives. Later
        // passes truncate the key left by the pass before, which keeps its modes.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(length, 'k');
        const NodeKey key = loadNodeKey(dir);
        EXPECT_EQ(fs::file_size(file), 32u);
        // Loading again shows that the new key was really written, not just returned.
        EXPECT_EQ(loadNodeKey(dir).nodeCode(), key.nodeCode());
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(DirectKeyFileTests, AKeyFileThatCannotBeReadIsAnErrorAndStaysAsItIs) {
    // A folder where the key should be: reading fails for another reason than a missing file,
    // which must never cost the endpoint its identity.
    fs::create_directories(file);
    // Something inside the folder shows whether it was emptied or made anew: the folder alone
    // would look the same afterwards.
    std::ofstream(file / "keep") << "x";
    EXPECT_ANY_THROW(loadNodeKey(dir));
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_TRUE(fs::exists(file / "keep"));
}

TEST_F(DirectKeyFileTests, AKeyFileThatIsALinkIsNotFollowed) {
    fs::create_directories(dir);
    const fs::path target = temp / "elsewhere.key";
    // The target has the length of a valid key, so the refusal can only come from the link and not
    // from the size.
    std::ofstream(target, std::ios::binary) << std::string(32, 'k');
    fs::create_symlink(target, file);
    EXPECT_ANY_THROW(loadNodeKey(dir));
    EXPECT_TRUE(fs::is_symlink(file));
    // The target must not have been rewritten through the link either.
    EXPECT_EQ(fs::file_size(target), 32u);
}

TEST(DirectRelayWireTests, EveryMessageReadsBackAsWritten) {
    using relayWire::Message;
    using relayWire::Type;
    const auto key = NodeKey::generate().publicKey();
    const asio::ip::udp::endpoint v4(asio::ip::make_address("192.0.2.7"), 8125);
    const asio::ip::udp::endpoint v6(asio::ip::make_address("2001:db8::1"), 65535);
    std::vector<Message> messages;
    // The fields stand in the order type, key, nonce, signature, addresses, payload, peers; a type
    // leaves empty what it does not carry.
    for (const auto type : {Type::hello, Type::lookup, Type::unknown, Type::who, Type::here})
        messages.push_back(Message{type, key, {}, {}, {}, {}, {}});
    relayWire::Nonce nonce{};
    // One byte set at the front of the nonce and one at the very end of the signature make a field
    // that is shifted or cut show up as a difference.
    nonce[0] = 9;
    NodeSignature signature{};
    signature[63] = 7;
    messages.push_back(Message{Type::challenge, {}, nonce, {}, {}, {}, {}});
    // Both address families in one list, because their entries differ in length and the reader
    // must find where the second begins.
    messages.push_back(Message{Type::login, key, nonce, signature, {v4, v6}, {}, {}});
    const auto peer = NodeKey::generate().publicKey();
    messages.push_back(Message{Type::login, key, nonce, signature, {v4}, {}, {peer, key}});
    // Peers without addresses: the address count must still be written, or the peer count would be
    // read in its place.
    messages.push_back(Message{Type::login, key, nonce, signature, {}, {}, {peer}});
    messages.push_back(Message{Type::welcome, {}, {}, {}, {v4}, {}, {}});
    messages.push_back(Message{Type::found, key, {}, {}, {v6, v4}, {}, {}});
    messages.push_back(Message{Type::found, key, {}, {}, {}, {}, {}});
    messages.push_back(Message{Type::send, key, {}, {}, {}, {0xc0, 0, 1}, {}});
    // A forwarded packet may be empty, so a message that ends after the key is whole for this
    // type.
    messages.push_back(Message{Type::from, key, {}, {}, {}, {}, {}});
    for (const auto& m : messages) {
        SCOPED_TRACE(static_cast<int>(m.type));
        const auto bytes = relayWire::encode(m);
        EXPECT_TRUE(relayWire::isRelayMessage(bytes));
        EXPECT_EQ(relayWire::decode(bytes), m);
    }
}

TEST(DirectRelayWireTests, ForwardsAreWrittenAsEncodeWritesThem) {
    // The carriers and the relay write the datagrams they forward without a message in
    // between; peers that decode them must read the same messages as before.
    NodePublicKey key{};
    // Bytes 0xa0 to 0xbf, all different, so that a key written in the wrong order or place is
    // noticed.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(0xa0 + i);
    for (const auto type : {relayWire::Type::send, relayWire::Type::from}) {
        for (const std::size_t size : {0u, 1u, 1300u}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(type)) + " " + std::to_string(size));
            relayWire::Message m;
            m.type = type;
            m.key = key;
            // The values wrap at 256: i = 85 gives 255 and i = 86 gives 2.
            for (std::size_t i = 0; i < size; ++i)
                m.payload.push_back(static_cast<std::uint8_t>(i * 3));
            std::vector<std::uint8_t> out{9, 9};  // appended after what is already there
            relayWire::appendForward(out, type, key, m.payload);
            std::vector<std::uint8_t> expected{9, 9};
            const auto encoded = relayWire::encode(m);
            expected.insert(expected.end(), encoded.begin(), encoded.end());
            EXPECT_EQ(out, expected);
            // The header has the same size for every payload, so 1300 bytes of payload make
            // forwardHeaderSize + 1300 in all.
            EXPECT_EQ(encoded.size(), relayWire::forwardHeaderSize + size);
            EXPECT_EQ(relayWire::decode(encoded), m);
        }
    }
}

TEST(DirectRelayWireTests, AShortPacketLedByAZeroByteGoesToItsConnection) {
    // A peer that clears the fixed bit of its short packets starts one in 32 of them with a
    // zero byte; each such packet taken for a relay message was lost.
    constexpr std::size_t cidLength = 18;
    // The ids run from 0x31 to 0x42 and from 0x90 to 0xa1, so they have no byte in common.
    std::vector<std::uint8_t> ours(cidLength), theirs(cidLength);
    for (std::size_t i = 0; i < cidLength; ++i) {
        ours[i] = static_cast<std::uint8_t>(0x31 + i);
        theirs[i] = static_cast<std::uint8_t>(0x90 + i);
    }
    const auto isOurs = [&](std::span<const std::uint8_t> id) {
        // With both ends given, std::equal also compares lengths, so an id of another size is no
        // match and nothing is read past the end.
        return std::equal(id.begin(), id.end(), ours.begin(), ours.end());
    };
    // The connection id follows the first byte directly, as in a QUIC short packet: 1 + 18 + 40
    // makes 59 bytes.
    const auto packet = [](std::uint8_t first, const std::vector<std::uint8_t>& cid) {
        std::vector<std::uint8_t> p{first};
        p.insert(p.end(), cid.begin(), cid.end());
        p.insert(p.end(), 40, 0x5a);  // packet number and protected payload
        return p;
    };
    const auto key = NodeKey::generate().publicKey();
    struct Case {
        std::string name;
        std::vector<std::uint8_t> datagram;
        bool relayMessage;
    };
    // Relay messages start with a zero byte, so only a packet that does too is in doubt, and the
    // 18 bytes after it decide: if they are an id in use here, it belongs to that connection.
    // Three bytes cannot hold an id, so the last case stays with the relay. In the other packets
    // 0x40 is the fixed bit and 0x80 marks a long header.
    const Case cases[] = {
        {"a short packet without its fixed bit, for a connection here", packet(0x00, ours), false},
        {"the same for no connection here", packet(0x00, theirs), true},
        {"a short packet with its fixed bit", packet(0x43, ours), false},
        {"a long header packet", packet(0xc3, ours), false},
        {"a hello", relayWire::encode({relayWire::Type::hello, key, {}, {}, {}, {}, {}}), true},
        {"a forwarded packet", relayWire::encode({relayWire::Type::from, key, {}, {}, {}, {1}, {}}),
         true},
        {"a zero byte too short to hold an id", {0, 1, 2}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relayWire::isRelayMessage(c.datagram, cidLength, isOurs), c.relayMessage);
    }
}

TEST(DirectRelayWireTests, RefusesWhatIsNotAWholeMessage) {
    using relayWire::Message;
    using relayWire::Type;
    const auto key = NodeKey::generate().publicKey();
    const asio::ip::udp::endpoint v4(asio::ip::make_address("192.0.2.7"), 8125);
    // The nonce and signature are left as zeros, which is enough here: decoding checks the form of
    // a message, not its signature.
    auto login = relayWire::encode(Message{Type::login, key, {}, {}, {v4}, {}, {}});
    std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {0},
        {0, 0},
        {0, 12},                           // no such type
        {0xc0, 1},                         // a QUIC packet, not ours
        {login.begin(), login.end() - 1},  // cut short
    };
    auto longer = login;
    longer.push_back(0);  // a byte too many
    bad.push_back(longer);
    auto family = login;
    // Two leading bytes, the key, the nonce, the signature and the address count come first: 2 +
    // 32 + 32 + 64 + 1 = 131 is the index of the first address's family byte, which is 4 for IPv4.
    family[2 + 32 + 32 + 64 + 1] = 5;  // an address family that does not exist
    bad.push_back(family);
    std::vector<std::uint8_t> crowded{0, static_cast<std::uint8_t>(Type::welcome),
                                      static_cast<std::uint8_t>(relayWire::maxAddresses + 1)};
    for (std::size_t i = 0; i <= relayWire::maxAddresses; ++i)
        crowded.insert(crowded.end(), {4, 127, 0, 0, 1, 0, 80});
    bad.push_back(crowded);
    // Peers after the addresses: a count of none, or of more than a login names, or a key cut
    // short.
    for (const std::size_t count : {std::size_t{0}, relayWire::maxPeers + 1}) {
        auto peers = login;
        peers.push_back(static_cast<std::uint8_t>(count));
        peers.insert(peers.end(), 32 * count, 7);
        bad.push_back(peers);
    }
    auto cutPeer = login;
    cutPeer.push_back(1);
    // The count promises one key of 32 bytes, but 31 follow.
    cutPeer.insert(cutPeer.end(), 31, 7);
    bad.push_back(cutPeer);
    for (const auto& bytes : bad) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        EXPECT_FALSE(relayWire::decode(bytes));
    }
}

TEST(DirectRelayWireTests, TheLoginSignatureCoversChallengeKeyAndAddresses) {
    const NodeKey key = NodeKey::generate();
    relayWire::Nonce challenge{};
    challenge[5] = 1;
    const std::vector<asio::ip::udp::endpoint> offered{{asio::ip::make_address("192.0.2.7"), 8125}};
    // The text is not sent along: the verifying side builds it again from the challenge, the key
    // and the addresses, so both sides must get the same bytes.
    const auto signature = key.sign(relayWire::loginText(challenge, key.publicKey(), offered));
    EXPECT_TRUE(verifyNodeSignature(
        key.publicKey(), relayWire::loginText(challenge, key.publicKey(), offered), signature));
    // Each refusal below changes a single part and keeps the signature. Here it is the challenge,
    // so that a login signed for one challenge does not count for another.
    relayWire::Nonce otherChallenge = challenge;
    otherChallenge[0] = 1;
    const std::vector<asio::ip::udp::endpoint> otherOffer{
        {asio::ip::make_address("192.0.2.8"), 8125}};
    EXPECT_FALSE(verifyNodeSignature(key.publicKey(),
                                     relayWire::loginText(otherChallenge, key.publicKey(), offered),
                                     signature));
    EXPECT_FALSE(verifyNodeSignature(
        key.publicKey(), relayWire::loginText(challenge, key.publicKey(), otherOffer), signature));

    // The peers it names are signed too, so nobody on the way can change whom the relay puts
    // first for it; a login naming none signs what logins signed before they could name any.
    const std::vector<NodePublicKey> peers{NodeKey::generate().publicKey()};
    const auto withPeers =
        key.sign(relayWire::loginText(challenge, key.publicKey(), offered, peers));
    EXPECT_TRUE(verifyNodeSignature(
        key.publicKey(), relayWire::loginText(challenge, key.publicKey(), offered, peers),
        withPeers));
    // Leaving the named peers out must break the signature, and so must naming others, as checked
    // next.
    EXPECT_FALSE(verifyNodeSignature(
        key.publicKey(), relayWire::loginText(challenge, key.publicKey(), offered), withPeers));
    const std::vector<NodePublicKey> otherPeers{NodeKey::generate().publicKey()};
    EXPECT_FALSE(verifyNodeSignature(
        key.publicKey(), relayWire::loginText(challenge, key.publicKey(), offered, otherPeers),
        withPeers));
    // An empty list must add nothing to the text, not even a count.
    EXPECT_EQ(relayWire::loginText(challenge, key.publicKey(), offered, {}),
              relayWire::loginText(challenge, key.publicKey(), offered));
}

}  // namespace
}  // namespace quillmere::testing
