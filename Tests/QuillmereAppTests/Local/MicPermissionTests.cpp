/*
 * Checks SystemMicPermission against two set-ups, one with no sound server and one with a capture
 * source, and expects status() and request() to agree in both.
 */
#include <gtest/gtest.h>

#include "QuillmereApp/MicPermission.hpp"
#include "Support/PulseServer.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

TEST(MicPermissionTests, WithoutASoundServerThereIsNothingToRecordFrom) {
    testing::TempDir dir;
    testing::ScopedEnv server("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str());
    SystemMicPermission permission;
    EXPECT_EQ(permission.status(), MicPermission::Status::denied);
    // Starts empty, so the check below fails both on a wrong answer and on a callback that has not
    // run by the time request() returns.
    std::optional<bool> answer;
    permission.request([&](bool granted) { answer = granted; });
    EXPECT_EQ(answer, false);
}

TEST(MicPermissionTests, ASoundServerWithACaptureSourceAuthorizes) {
    testing::PulseServer server;
    QUILLMERE_REQUIRE_PULSE(server);
    SystemMicPermission permission;
    EXPECT_EQ(permission.status(), MicPermission::Status::authorized);
    std::optional<bool> answer;
    permission.request([&](bool granted) { answer = granted; });
    EXPECT_EQ(answer, true);
}

}  // namespace
}  // namespace quillmere
