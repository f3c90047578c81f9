#include "QuillmereTransfer/Carriers/P2PConfig.hpp"
#include "QuillmereTransfer/Carriers/TailnetConfig.hpp"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "QuillmereTransfer/Basics/JSONCoding.hpp"

namespace quillmere {
namespace {

using Args = std::vector<std::string>;

TEST(CarrierArgumentsTests, HostNameTable) {
    struct Case {
        std::string name;
        bool recorder;
        std::string expected;
    };
    const Case cases[] = {
        {"Meeting Room's iMac", false, "quillmere-meeting-room-s-imac"},
        {"--Studio  Mac--", true, "quillmere-rec-studio-mac"},
        {"", false, "quillmere"},
        {"", true, "quillmere-rec"},
        {"会議室のマック", false, "quillmere"},
        {"山田のMacBook Pro", false, "quillmere-macbook-pro"},
        {std::string(60, 'a'), false, "quillmere-" + std::string(40, 'a')},
        {std::string(60, 'a'), true, "quillmere-rec-" + std::string(40, 'a')},
        // A cut that ends on "-" loses it: a host name label may not end with one.
        {std::string(39, 'a') + " b", false, "quillmere-" + std::string(39, 'a')},
        {std::string(39, 'a') + " b", true, "quillmere-rec-" + std::string(39, 'a')},
        {"Café 2", false, "quillmere-caf-2"},
        {"Cafe\xCC\x81 2", false, "quillmere-caf-2"},  // "e" with a combining accent
        {"MAC_mini.local", false, "quillmere-mac-mini-local"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TailnetConfig::hostname(c.name, c.recorder), c.expected);
    }
}

TEST(CarrierArgumentsTests, AuthKeyIsTrimmedAndOnlyInTheEnvironment) {
    const TailnetConfig config("", "  tskey-abc \n");
    EXPECT_EQ(config.authKey, "tskey-abc");
    EXPECT_EQ(config.environment(),
              (std::map<std::string, std::string>{{"TS_AUTHKEY", "tskey-abc"}}));
    const Args serve = config.serveArguments("/d", "quillmere", 8124);
    EXPECT_EQ(std::find(serve.begin(), serve.end(), "tskey-abc"), serve.end());
    EXPECT_TRUE(TailnetConfig("", " \t\n ").environment().empty());
    EXPECT_TRUE(TailnetConfig().environment().empty());
}

TEST(CarrierArgumentsTests, OverlayLines) {
    const TailnetConfig hosted;
    EXPECT_EQ(hosted.serveArguments("/data/carriers/tailnet", "quillmere-lib", 8124),
              (Args{"serve", "--dir", "/data/carriers/tailnet", "--hostname", "quillmere-lib",
                    "--forward", "127.0.0.1:8124", "--port", "8124"}));
    EXPECT_EQ(hosted.dialArguments("/r/carriers/tailnet", "quillmere-rec-x", "quillmere-lib:8124"),
              (Args{"dial", "--dir", "/r/carriers/tailnet", "--hostname", "quillmere-rec-x",
                    "--target", "quillmere-lib:8124", "--listen", "127.0.0.1:0"}));

    const TailnetConfig own("https://hs.example.org");
    EXPECT_EQ(own.common("/d", "h"),
              (Args{"--dir", "/d", "--hostname", "h", "--control", "https://hs.example.org"}));
    for (const Args& line :
         {own.serveArguments("/d", "h", 1), own.dialArguments("/d", "h", "t:1")}) {
        ASSERT_GE(line.size(), 7u);
        EXPECT_EQ(line[5], "--control");
        EXPECT_EQ(line[6], "https://hs.example.org");
    }
}

TEST(CarrierArgumentsTests, ConfigJSONCarriesOnlyTheControlAddress) {
    const TailnetConfig config("https://hs.example.org", "secret");
    const std::string written = JSONEncoder::box().encode(config);
    EXPECT_EQ(written.find("secret"), std::string::npos);
    EXPECT_EQ(JSONDecoder::decode<TailnetConfig>(written), TailnetConfig("https://hs.example.org"));
    EXPECT_THROW(JSONDecoder::decode<TailnetConfig>(std::string_view("{}")), JSONError);
    EXPECT_NE(config, TailnetConfig("https://hs.example.org"));
}

TEST(CarrierArgumentsTests, NodeCodeTable) {
    const std::string code = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::string upper = code;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {code, code},
        {"`" + upper.substr(0, 30) + "\n" + upper.substr(30) + "`", code},
        {"  " + code + "\r\n", code},
        {code.substr(0, 32) + "\xE3\x80\x80" + code.substr(32), code},  // ideographic space
        {code.substr(1), std::nullopt},
        {code + "0", std::nullopt},
        {"g" + code.substr(1), std::nullopt},
        {code.substr(0, 63) + "-", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(P2PConfig::node(text), expected);
        EXPECT_EQ(P2PConfig::isNode(text), expected.has_value());
    }
}

TEST(CarrierArgumentsTests, DirectLines) {
    EXPECT_EQ(P2PConfig::serveArguments("/data/carriers/p2p", 8124),
              (Args{"serve", "--dir", "/data/carriers/p2p", "--forward", "127.0.0.1:8124"}));
    EXPECT_EQ(
        P2PConfig::dialArguments("/r/carriers/p2p", "ABCDEF"),
        (Args{"dial", "--dir", "/r/carriers/p2p", "--node", "abcdef", "--listen", "127.0.0.1:0"}));
}

}  // namespace
}  // namespace quillmere
