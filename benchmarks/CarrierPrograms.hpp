#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace quillmere::benchmarks {

/// A carrier program of the build's Helpers folder, its first event line read, ended by its pid.
class Helper {
public:
    Helper(const std::string& name, std::vector<std::string> words,
           const std::map<std::string, std::string>& environment);
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    nlohmann::json event;
    /// CPU time the program has used so far (all its threads), in seconds.
    double cpuSeconds() const;

private:
    pid_t pid_ = -1;
};

/// Takes one upload per connection to its end and answers with its size.
class Sink {
public:
    Sink();
    ~Sink();
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

/// Sends the upload to "host:port", half-closes, and waits for the sink's count; throws
/// std::runtime_error when it did not arrive whole.
void upload(const std::string& address, const std::vector<char>& data);

}  // namespace quillmere::benchmarks
