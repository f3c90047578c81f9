#include "QuillmereTransfer/Carriers/SenderTarget.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using testing::TempDir;

TEST(SenderTargetTests, ParsesTypedAddresses) {
    struct Case {
        std::string typed;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"  192.168.1.20 \n", "http://192.168.1.20:8124"},
        {"https://library.local:9000/some/path?x=1#f", "https://library.local:9000"},
        {"https://library.local", "https://library.local:8124"},
        {"http://user:secret@library.local:80", "http://library.local:80"},
        {"library.local:9001", "http://library.local:9001"},
        {"[::1]:9002", "http://[::1]:9002"},
        {"HTTP://Library", "http://Library:8124"},
        {"", std::nullopt},
        {" \t\n ", std::nullopt},
        {"http://", std::nullopt},
        {"https://:80", std::nullopt},
        {"http://a b", std::nullopt},
        {"http://host:99999", std::nullopt},
        // Only http and https lead to a library.
        {"ftp://library.local", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"gopher://library.local:70", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(SenderTarget::parseURL(c.typed), c.expected);
    }
}

TEST(SenderTargetTests, SavesAndLoadsTheTarget) {
    TempDir root;
    const SenderTarget target{"http://192.168.1.20:8124",
                              Identity::make("本体", Date(1'700'000'000)).card()};
    EXPECT_EQ(SenderTarget::file(root.path()), root / "keys" / "target.json");
    EXPECT_EQ(SenderTarget::load(root.path()), std::nullopt);
    target.save(root.path());
    EXPECT_EQ(SenderTarget::load(root.path()), target);
    struct stat keys {};
    ASSERT_EQ(::stat((root / "keys").c_str(), &keys), 0);
    EXPECT_EQ(keys.st_mode & 0777, 0700u);  // the folder beside the private keys

    std::ifstream in(SenderTarget::file(root.path()));
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_LT(text.find("\"library\""), text.find("\"url\""));
    EXPECT_NE(text.find("\"created\": \"2023-11-14T22:13:20Z\""), std::string::npos);

    for (const char* damaged :
         {"{", "[]", "{\"url\": \"http://a:1\"}", "{\"library\": {}, \"url\": \"http://a:1\"}"}) {
        SCOPED_TRACE(damaged);
        std::ofstream(SenderTarget::file(root.path())) << damaged;
        EXPECT_EQ(SenderTarget::load(root.path()), std::nullopt);
    }
}

}  // namespace
}  // namespace quillmere
