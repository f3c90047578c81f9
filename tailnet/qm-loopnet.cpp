// qm-loopnet: the coordination server of the loopback test tailnet, as a program. It prints one
// JSON line {"url": …} with its address on 127.0.0.1 and runs until its standard input closes.
// Pre-authorised keys come from LOOPNET_AUTHKEYS (separated by commas); "--approval" makes
// every new machine wait for an administrator. A test tool, never a default for users.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "QuillmereTailnet/LoopnetCoordinator.hpp"

int main(int argc, char** argv) {
    quillmere::loopnet::Coordinator::Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--approval") == 0) {
            options.requireApproval = true;
        } else {
            std::fprintf(stderr, "usage: qm-loopnet [--approval]\n");
            return 2;
        }
    }
    if (const char* keys = std::getenv("LOOPNET_AUTHKEYS")) {
        std::stringstream list(keys);
        for (std::string key; std::getline(list, key, ',');)
            if (!key.empty())
                options.authKeys.push_back(key);
    }
    quillmere::loopnet::Coordinator coordinator(options);
    std::printf("%s\n", nlohmann::json{{"url", coordinator.url()}}.dump().c_str());
    std::fflush(stdout);
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
