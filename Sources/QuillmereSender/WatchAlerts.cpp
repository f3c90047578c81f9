#include "QuillmereSender/WatchAlerts.hpp"

#include <array>

namespace quillmere {
namespace {

using Kind = WatchAlerts::Kind;

constexpr std::array cases{Kind::micSilent, Kind::cannotSend, Kind::notConsumed,
                           Kind::systemSilent};

}  // namespace

std::string_view toRaw(WatchAlerts::Kind value) {
    switch (value) {
    case Kind::micSilent:
        return "micSilent";
    case Kind::cannotSend:
        return "cannotSend";
    case Kind::notConsumed:
        return "notConsumed";
    case Kind::systemSilent:
        break;
    }
    return "systemSilent";
}

template <> std::optional<WatchAlerts::Kind> fromRaw<WatchAlerts::Kind>(std::string_view raw) {
    for (Kind value : cases)
        if (toRaw(value) == raw)
            return value;
    return std::nullopt;
}

template <> std::span<const WatchAlerts::Kind> allCases<WatchAlerts::Kind>() { return cases; }

std::string_view label(WatchAlerts::Kind value) {
    switch (value) {
    case Kind::micSilent:
        return "マイクの音が入らないとき（許可が切れたなど）";
    case Kind::cannotSend:
        return "Quillmere に送れない状態が10分続いたとき";
    case Kind::notConsumed:
        return "送った録音が Quillmere に取り込まれないとき";
    case Kind::systemSilent:
        break;
    }
    return "相手の声が入らないとき（「相手の声も録る」がオンのとき）";
}

}  // namespace quillmere
