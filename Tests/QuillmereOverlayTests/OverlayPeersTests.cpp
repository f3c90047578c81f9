/*
 * Runs the overlay program's "peers" command to its end and checks the one JSON line it prints
 * against the nodes the coordinator knows. Nodes are either added to the coordinator directly or
 * joined by a real serve child.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "OverlayFixture.hpp"

namespace quillmere::testing {
namespace {

using Json = nlohmann::json;

TEST_F(OverlayTest, PeersListsLibrariesButNotRecorders) {
    coordinator->addPeer("quillmere-studio", true);
    coordinator->addPeer("quillmere-recital", false);  // a library whose name begins with "rec"
    coordinator->addPeer("quillmere-rec-air", true);
    coordinator->addPeer("quillmere", true);  // no "-" after the prefix: not a library node
    coordinator->addPeer("Quillmere-upper", true);
    coordinator->addPeer("laptop", true);
    const auto run = runToEnd(
        overlayProgram(),
        [&] {
            auto args = common("recorder", "quillmere-rec-mini");
            // The command word must precede the options that common() returns.
            args.insert(args.begin(), "peers");
            return args;
        }(),
        environment(testAuthKey));
    EXPECT_EQ(run.status, 0);
    // Output must be one line, so that the parse below sees a single document.
    const auto lines = std::count(run.out.begin(), run.out.end(), '\n');
    ASSERT_EQ(lines, 1) << run.out;
    const auto event = Json::parse(run.out);
    ASSERT_EQ(event.value("event", ""), "peers");
    auto peers = event.at("peers").get<std::vector<Json>>();
    // Sorting by name frees the check from the order of the listing; "quillmere-recital" then
    // comes before "quillmere-studio", as in the expected list.
    std::sort(peers.begin(), peers.end(),
              [](const Json& a, const Json& b) { return a.at("name") < b.at("name"); });
    // The addresses are read back from the coordinator, so the expected list does not depend on
    // how it numbers machines.
    const auto studio = coordinator->machine("quillmere-studio");
    const auto recital = coordinator->machine("quillmere-recital");
    EXPECT_EQ(peers, (std::vector<Json>{
                         {{"host", "quillmere-recital.loopnet.test"},
                          {"ip", recital->address},
                          {"name", "quillmere-recital"},
                          {"online", false}},
                         {{"host", "quillmere-studio.loopnet.test"},
                          {"ip", studio->address},
                          {"name", "quillmere-studio"},
                          {"online", true}},
                     }));
}

TEST_F(OverlayTest, PeersWithoutAnyLibraryIsNull) {
    // The sole peer is a recorder, so filtering leaves nothing.
    coordinator->addPeer("quillmere-rec-air", true);
    auto args = common("recorder", "quillmere-rec-mini");
    args.insert(args.begin(), "peers");
    const auto run = runToEnd(overlayProgram(), args, environment(testAuthKey));
    EXPECT_EQ(run.status, 0);
    // An empty result is printed as null, not as []. The comparison is of exact text, so key
    // order, spacing and the final newline count too.
    EXPECT_EQ(run.out, "{\"event\":\"peers\",\"peers\":null}\n");
}

TEST_F(OverlayTest, ARunningCarrierIsListedOnlineByItsName) {
    // Nothing connects through this carrier, so its forward address needs no listener.
    auto serve = readyServe("quillmere-meeting-room", freePort(), "127.0.0.1:1");
    auto args = common("recorder", "quillmere-rec-mini");
    args.insert(args.begin(), "peers");
    const auto run = runToEnd(overlayProgram(), args, environment(testAuthKey));
    // The address is written out here, so a change in the one the carrier gets breaks this test.
    EXPECT_EQ(run.out, "{\"event\":\"peers\",\"peers\":[{\"host\":\"quillmere-meeting-room.loopnet."
                       "test\",\"ip\":\"100.64.0.1\",\"name\":\"quillmere-meeting-room\","
                       "\"online\":true}]}\n");
}

}  // namespace
}  // namespace quillmere::testing
