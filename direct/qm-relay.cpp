// qm-relay: the relay where qm-direct endpoints meet. Endpoints log in by signing its
// challenge, find each other's addresses by node code, and reach each other through it when
// no direct path works. It reports its address as one event line when it listens.

#include <string>
#include <vector>

#include <asio.hpp>
#include <sys/resource.h>

#include "QuillmereCarrier/EventLine.hpp"
#include "QuillmereCarrier/Flags.hpp"
#include "QuillmereCarrier/HostPort.hpp"
#include "QuillmereDirect/Relay.hpp"

int main(int argc, char** argv) {
    using namespace quillmere;
    auto& out = EventWriter::standard();
    FlagSet flags("qm-relay");
    flags.addText("listen", "0.0.0.0:8125", "待ち受ける UDP の口");
    flags.addBoolean("lifeline", false, "標準入力が閉じたら止まる");
    flags.addInteger("peer-mib", 16, "一つのログインから相手一人へ中継する上限（MiB/秒）");
    parseFlagsOrExit(flags, std::vector<std::string>(argv + 1, argv + argc));
    if (flags.boolean("lifeline"))
        startLifeline();
    const auto hostPort = HostPort::split(flags.text("listen"));
    const auto port = hostPort ? hostPort->number() : std::nullopt;
    if (!port)
        out.fail("待ち受ける口が読めません: " + flags.text("listen"));
    const auto peerMiB = flags.integer("peer-mib");
    if (peerMiB < 1 || peerMiB > 65'536)
        out.fail("中継の上限は 1〜65536 MiB/秒で指定してください: " + std::to_string(peerMiB));
    // The allowance in datagrams follows the one in bytes: 1,024 full datagrams to a MiB.
    Relay::Options options;
    options.forwardBytes = static_cast<double>(peerMiB) * 1024 * 1024;
    options.forwardDatagrams = static_cast<double>(peerMiB) * 1024;
    // Each login the relay knows reads from a socket of its own: as many as the system allows.
    if (rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    try {
        asio::io_context io(1);
        const auto address = hostPort->host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                                    : asio::ip::make_address(hostPort->host);
        Relay relay(io, asio::ip::udp::endpoint(address, *port), options);
        relay.start();
        const auto local = relay.localEndpoint();
        out.emit(
            {{"event", "ready"},
             {"listen", joinHostPort(local.address().to_string(), std::to_string(local.port()))}});
        io.run();
    } catch (const std::exception& e) {
        out.fail(std::string("中継を始められません: ") + e.what());
    }
    return 0;
}
