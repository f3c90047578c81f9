#include "QuillmereTransfer/Basics/Base64.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(Base64Tests, EncodesAndDecodesTheRFCExamples) {
    // RFC 4648 section 10.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(base64::encode(viewOf(plain)), encoded);
        EXPECT_EQ(base64::decode(encoded), bytesOf(plain));
    }
}

TEST(Base64Tests, UsesTheStandardAlphabetWithoutLineBreaks) {
    const Bytes bytes = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64::encode(bytes), "+/+/");
    const Bytes long_(100, 0xAB);
    EXPECT_EQ(base64::encode(long_).find('\n'), std::string::npos);
    EXPECT_EQ(base64::decode(base64::encode(long_)), long_);
}

TEST(Base64Tests, RefusesEverythingButStrictStandardText) {
    const char* cases[] = {
        "Zg",        // fill missing
        "Zg=",       // fill short
        "Zg===",     // fill too long
        "Z===",      // three fill characters
        "====",      // only fill
        "Zg==Zg==",  // fill inside the text
        "Zm=v",      // fill before a letter
        "Zm9 v",     // blank
        "Zm9v\n",    // line break
        " Zm9v",     // leading blank
        "-_-_",      // URL-safe alphabet
        "Zh==",      // unused bits set
        "Zm9=",      // unused bits set
        "Zm9v!",     // foreign character
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64::decode(text), std::nullopt);
    }
}

}  // namespace
}  // namespace quillmere
