#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillmere::testing {

/// The carrier programs qm-direct and qm-overlay as one small shell script in `folder`. What a
/// run does is chosen per dialled node or target (or "peers") by the file "<key>.mode":
///   ready     reports ready on 127.0.0.1:<port> ("<key>.port", else 40000), then waits for its
///             life-line to close (a terminate signal ends it with 15);
///   fail      reports an error and exits with 1;
///   exit15    reports ready, then exits with 15 a moment later;
///   slowterm  as ready, but after the terminate signal ends (with 15) only once the test lets it
///             go (`release`), or after a minute;
///   peers     reports two tailnet peers, then waits (what a peers search does by default);
///   login     reports a sign-in link, then waits.
/// Every launch appends "<role> <key> <TS_AUTHKEY> <arguments…>" to "launches".
class FakeCarrier {
public:
    explicit FakeCarrier(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        for (const char* name : {"qm-direct", "qm-overlay"}) {
            const auto path = folder_ / name;
            std::ofstream(path) << script;
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
    }

    const std::filesystem::path& folder() const { return folder_; }

    void setMode(const std::string& key, const std::string& mode, int port = 40000) const {
        std::ofstream(folder_ / (key + ".mode")) << mode;
        std::ofstream(folder_ / (key + ".port")) << port;
    }

    /// Lets a "slowterm" run of `key` that was told to stop end.
    void release(const std::string& key) const { std::ofstream(folder_ / (key + ".release")); }

    std::vector<std::string> launches() const {
        std::vector<std::string> lines;
        std::ifstream in(folder_ / "launches");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    static constexpr const char* script = R"SH(#!/bin/bash
dir="$(dirname "$0")"
role="$1"
all="$*"
key=""
while [ $# -gt 0 ]; do
  case "$1" in
    --node|--target) key="$2"; shift ;;
  esac
  shift
done
[ "$role" = peers ] && key=peers
echo "$role $key ${TS_AUTHKEY:-} $all" >> "$dir/launches"
mode=ready
[ "$role" = peers ] && mode=peers
[ -f "$dir/$key.mode" ] && mode=$(cat "$dir/$key.mode")
port=40000
[ -f "$dir/$key.port" ] && port=$(cat "$dir/$key.port")
ready() { echo "{\"event\":\"ready\",\"listen\":\"127.0.0.1:$port\"}"; }
lifeline() {
  while true; do
    read -r -t 0.1 line
    rc=$?
    if [ $rc -eq 1 ]; then exit 0; fi
  done
}
case "$mode" in
  ready) ready; lifeline ;;
  fail) echo '{"event":"error","message":"相手が見つかりません"}'; exit 1 ;;
  exit15) ready; sleep 0.2; exit 15 ;;
  slowterm)
    # The life-line is read in a job of its own and waited for: bash runs a trap at once only
    # while it waits in `wait`; inside `read -t` it can hold a caught signal back for good.
    trap 'kill $reader 2>/dev/null; for i in $(seq 1200); do [ -f "$dir/$key.release" ] && break; sleep 0.05; done; exit 15' TERM
    ready; lifeline <&0 & reader=$!; wait $reader; exit 0 ;;
  peers) echo '{"event":"peers","peers":[{"host":"lib-a","ip":"100.64.0.1","online":"true"},{"host":"lib-b","ip":"100.64.0.2","online":"false"}]}'; lifeline ;;
  login) echo '{"event":"login","url":"https://login.example.com/a"}'; lifeline ;;
esac
)SH";

    std::filesystem::path folder_;
};

}  // namespace quillmere::testing
