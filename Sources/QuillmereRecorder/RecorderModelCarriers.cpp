/*
 * Runs two helper programs, one for P2P and one for tailnet, and turns their reports into the
 * model's addresses and state texts. A start first stops the old process, raises that route's
 * generation counter and passes along a handler from carrierHandler. The handler posts events to
 * the main executor, where carrierEvent drops outdated generations and applies the rest. A usable
 * address goes to the waiting callback, and kick() follows. The ensure methods compare the
 * published routes with what is running. Dialling and peer search share the tailnet slot, so one
 * replaces the other.
 */
#include "QuillmereRecorder/RecorderModel.hpp"

#include <QString>
#include <QUrl>

#include <exception>
#include <system_error>
#include <utility>

#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmereTransfer/Carriers/P2PConfig.hpp"
#include "QuillmereTransfer/Carriers/TailnetConfig.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

constexpr const char* p2pNotFound = "P2P の部品（qm-direct）が見つかりません";
constexpr const char* p2pStarting = "P2P を始めています";
// Ends in a colon and a space because the error text is appended directly.
constexpr const char* p2pCannotLaunch = "P2P の部品を起こせません: ";
constexpr const char* p2pReady = "使えます";
constexpr const char* tailnetNotFound = "tailnet の部品（qm-overlay）が見つかりません";
constexpr const char* tailnetStarting = "tailnet を始めています";
constexpr const char* tailnetCannotLaunch = "tailnet の部品を起こせません: ";
constexpr const char* signInText = "サインインを待っています";
constexpr const char* approvalText =
    "tailnet の管理者の承認を待っています（Tailscale の管理画面で Approve）";
constexpr const char* searchingText = "tailnet で Quillmere を探しています";
constexpr const char* noneFoundText =
    "tailnet に Quillmere が見つかりません（Quillmere の設定で「Tailscale でも受け取る」をオンに）";

std::string endedText(const char* component, std::int32_t code) {
    return std::string(component) + " の部品が止まりました（" + std::to_string(code) + "）";
}

/// The local address a dial carrier listens on, or none when "listen" is missing or does not
/// make an address.
std::optional<std::string> listenURL(const CarrierProcess::TextMap& info) {
    const auto listen = info.find("listen");
    if (listen == info.end() || listen->second.empty())
        return std::nullopt;
    const std::string text = "http://" + listen->second;
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.path().isEmpty() ||
        !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    return text;
}

/// Carrier state folders hold the carriers' keys: only the user may enter them.
void makePrivateFolder(const fs::path& carriers, const fs::path& folder) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    fs::permissions(carriers, fs::perms::owner_all, fs::perm_options::replace, ignored);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);
}

/// `text` without leading and trailing blanks (spaces and tabs, also the wide ones); line breaks
/// stay.
std::string trimmedBlanks(const std::string& text) {
    static const std::string blanks[] = {" ", "\t", "\u00A0", "\u3000"};
    // These are byte positions, and the wide blanks take several bytes in UTF-8. For a U+3000, a
    // space, "ab" and a tab, 7 bytes in all, begin moves to 3 and then 4, end moves to 6, and the
    // 2 bytes of "ab" remain.
    std::size_t begin = 0, end = text.size();
    // Goes round until a full pass finds nothing, since different blanks may follow each other in
    // any order. The length test keeps begin from passing end, so a text of blanks alone becomes
    // empty.
    for (bool again = true; again;) {
        again = false;
        for (const auto& blank : blanks)
            if (end - begin >= blank.size() && text.compare(begin, blank.size(), blank) == 0) {
                begin += blank.size();
                again = true;
            }
    }
    for (bool again = true; again;) {
        again = false;
        for (const auto& blank : blanks)
            if (end - begin >= blank.size() &&
                text.compare(end - blank.size(), blank.size(), blank) == 0) {
                end -= blank.size();
                again = true;
            }
    }
    return text.substr(begin, end - begin);
}

}  // namespace

// The returned handler holds the model weakly and keeps its own reference to the main executor, so
// an event that comes after the model is gone is posted and then ignored. The event is copied
// because the posted task runs after the handler has returned.
CarrierProcess::Handler
RecorderModel::carrierHandler(Slot slot, Role role, std::uint64_t generation,
                              std::function<void(const std::string& url)> then) {
    std::weak_ptr<RecorderModel> weak = weak_from_this();
    std::shared_ptr<MainExecutor> main = environment_.main;
    return [weak, main, slot, role, generation, then](const CarrierProcess::Event& event) {
        main->post([weak, slot, role, generation, then, event] {
            if (auto self = weak.lock())
                self->carrierEvent(slot, role, generation, event, then);
        });
    };
}

void RecorderModel::carrierEvent(Slot slot, Role role, std::uint64_t generation,
                                 const CarrierProcess::Event& event,
                                 const std::function<void(const std::string& url)>& then) {
    using Kind = CarrierProcess::Event::Kind;
    // This branch returns in every case, so everything after it concerns tailnet alone.
    if (slot == Slot::p2p) {
        // An event of a carrier that has since been stopped or replaced changes nothing.
        if (generation != p2pGeneration_)
            return;
        switch (event.kind) {
        case Kind::ready:
            // Without a usable address a ready event changes nothing. With one, the address is
            // stored first, so both the callback and kick() find it in place.
            if (const auto url = listenURL(event.values)) {
                setP2PURL(*url);
                setP2PState(p2pReady);
                if (then)
                    then(*url);
                kick();
            }
            break;
        case Kind::error:
            setP2PState(event.message);
            break;
        case Kind::exited:
            // The address goes whatever the exit code, but the node stays set. Codes 0 and 15
            // leave the state text as it was, while a 2, for example, is shown in it.
            setP2PURL(std::nullopt);
            if (event.code != 0 && event.code != 15)
                setP2PState(endedText("P2P", event.code));
            break;
        case Kind::login:
        case Kind::peers:
        case Kind::approval:
            break;
        }
        return;
    }

    // The counter is shared by dialling and peer search, so late events of a search are also
    // dropped once a dial has replaced it.
    if (generation != tailnetGeneration_)
        return;
    switch (event.kind) {
    case Kind::login:
        setTailnetLogin(event.url);
        setTailnetState(signInText);
        break;
    case Kind::approval:
        // The sign-in address is cleared once approval is what is being waited for.
        setTailnetLogin(std::nullopt);
        setTailnetState(approvalText);
        break;
    case Kind::error:
        setTailnetState(event.message);
        break;
    case Kind::ready:
        // Only a dial yields an address to connect through; a search delivers its result with the
        // peers event instead.
        if (role != Role::dial)
            break;
        setTailnetLogin(std::nullopt);
        // The key is kept through the sign-in and approval steps, because a restarted carrier
        // reads it again, and is cleared once a carrier reports ready or lists peers.
        setPendingAuthKey({});
        if (const auto url = listenURL(event.values)) {
            setTailnetURL(*url);
            setTailnetState("つながっています（" + tailnetTarget_.value_or("") + "）");
            if (then)
                then(*url);
            kick();
        }
        break;
    case Kind::peers:
        if (role != Role::peers)
            break;
        setTailnetLogin(std::nullopt);
        setPendingAuthKey({});
        setTailnetPeers(event.list);
        setTailnetState(event.list.empty() ? std::string(noneFoundText)
                                           : "tailnet に Quillmere が " +
                                                 std::to_string(event.list.size()) + " 台");
        break;
    case Kind::exited:
        // The end of a search is ignored, so the peer count it put in the state text stays
        // visible.
        if (role != Role::dial)
            break;
        setTailnetURL(std::nullopt);
        if (event.code != 0 && event.code != 15)
            setTailnetState(endedText("tailnet", event.code));
        break;
    }
}

// Falls back to the local device name until a status has arrived.
std::string RecorderModel::overlayHostName() const {
    return TailnetConfig::hostname(status_ ? status_->me.name : deviceName_, true);
}

// Replaces any running P2P carrier. The callback runs on the main executor once the carrier
// reports a usable address; if the program is missing or cannot be launched, only the state text
// tells of it.
void RecorderModel::startP2PDial(const std::string& node,
                                 std::function<void(const std::string& url)> then) {
    stopP2P();
    const auto program = environment_.locateCarrier("qm-direct");
    if (!program) {
        setP2PState(p2pNotFound);
        return;
    }
    makePrivateFolder(paths_.root / "carriers", p2pFolder());
    auto process =
        std::make_shared<CarrierProcess>(*program, P2PConfig::dialArguments(p2pFolder(), node));
    // Must follow stopP2P(), which clears the node.
    setP2PNode(node);
    setP2PState(p2pStarting);
    // Raised before start, so that even the first event carries the current number. If 7 was
    // running, stopP2P() makes it 8 and this makes it 9, and a late event with 7 is dropped.
    const std::uint64_t generation = ++p2pGeneration_;
    try {
        process->start(carrierHandler(Slot::p2p, Role::dial, generation, std::move(then)));
    } catch (const std::exception& error) {
        setP2PState(p2pCannotLaunch + errorText::of(error));
        // The process is not stored here, so p2pProcess_ stays null and the next ensureP2P() tries
        // again, although the node is already set.
        return;
    }
    setP2PProcess(std::move(process));
}

void RecorderModel::stopP2P() {
    // Raised before stop(), so that the exit event this causes is already outdated and does not
    // touch the state.
    ++p2pGeneration_;
    if (p2pProcess_)
        p2pProcess_->stop();
    setP2PProcess(nullptr);
    setP2PURL(std::nullopt);
    setP2PNode(std::nullopt);
}

void RecorderModel::ensureP2P() {
    const std::optional<std::string> node =
        status_ && status_->routes ? status_->routes->directNode : std::nullopt;
    if (p2pEnabled_ && node) {
        // Left alone only if the node is the same and the process still runs. A changed node or an
        // ended carrier leads to a new start.
        if (p2pNode_ && *p2pNode_ == *node && p2pProcess_ && p2pProcess_->isRunning())
            return;
        startP2PDial(*node);
        return;
    }
    // With the route on but nothing published, a carrier started by hand is left alone.
    if (p2pProcess_ && !p2pEnabled_)
        stopP2P();
}

void RecorderModel::startTailnetDial(const std::string& target,
                                     std::function<void(const std::string& url)> then) {
    // Clears the old target and address, so the new target has to be set after it.
    stopTailnet();
    const auto program = environment_.locateCarrier("qm-overlay");
    if (!program) {
        setTailnetState(tailnetNotFound);
        return;
    }
    makePrivateFolder(paths_.root / "carriers", tailnetFolder());
    // Built anew for each start, so a changed control setting or key takes effect with the next
    // carrier.
    const TailnetConfig config(tailnetControl_, pendingAuthKey_);
    auto process = std::make_shared<CarrierProcess>(
        *program, config.dialArguments(tailnetFolder(), overlayHostName(), target),
        config.environment());
    setTailnetTarget(target);
    setTailnetState(tailnetStarting);
    const std::uint64_t generation = ++tailnetGeneration_;
    try {
        process->start(carrierHandler(Slot::tailnet, Role::dial, generation, std::move(then)));
    } catch (const std::exception& error) {
        setTailnetState(tailnetCannotLaunch + errorText::of(error));
        return;
    }
    setTailnetProcess(std::move(process));
}

// Also ends a peer search, which uses the same process slot.
void RecorderModel::stopTailnet() {
    ++tailnetGeneration_;
    if (tailnetProcess_)
        tailnetProcess_->stop();
    setTailnetProcess(nullptr);
    setTailnetURL(std::nullopt);
    setTailnetTarget(std::nullopt);
    setTailnetLogin(std::nullopt);
    // With the route still enabled the old text stays, and the start methods that call this put
    // their own in its place.
    if (!tailnetEnabled_)
        setTailnetState(stoppedText);
}

void RecorderModel::ensureTailnet() {
    const std::optional<std::string> address =
        status_ && status_->routes ? status_->routes->tailnet : std::nullopt;
    if (tailnetEnabled_ && address) {
        // A peer search has no target, so this comparison fails while one runs, and a published
        // address makes a dial take its place.
        if (tailnetTarget_ && *tailnetTarget_ == *address && tailnetProcess_ &&
            tailnetProcess_->isRunning())
            return;
        startTailnetDial(*address);
        return;
    }
    // With the route on but no address published, a dial or search started by hand goes on.
    if (tailnetProcess_ && !tailnetEnabled_)
        stopTailnet();
}

// Both values are set before stopTailnet(), which reads the enabled flag to choose the state text.
// The carrier is stopped even when only the control value changed, because it was started with the
// old one; kick() follows with the new settings in place.
void RecorderModel::setTailnet(bool enabled, const std::string& control) {
    assign(tailnetEnabled_, enabled, &RecorderModel::tailnetEnabledChanged);
    assign(tailnetControl_, trimmedBlanks(control), &RecorderModel::tailnetControlChanged);
    putSetting(tailnetKey, std::string(enabled ? "1" : "0"));
    putSetting(tailnetControlKey, tailnetControl_);
    stopTailnet();
    kick();
}

// Looks for the program before stopping anything, so a missing one leaves the current carrier
// running.
void RecorderModel::findTailnetPeers() {
    const auto program = environment_.locateCarrier("qm-overlay");
    if (!program) {
        setTailnetState(tailnetNotFound);
        return;
    }
    stopTailnet();
    makePrivateFolder(paths_.root / "carriers", tailnetFolder());
    const TailnetConfig config(tailnetControl_, pendingAuthKey_);
    std::vector<std::string> arguments = {"peers", "--dir", tailnetFolder().string(), "--hostname",
                                          overlayHostName()};
    // An empty setting leaves the option out altogether instead of passing an empty value.
    if (!tailnetControl_.empty()) {
        arguments.push_back("--control");
        arguments.push_back(tailnetControl_);
    }
    auto process =
        std::make_shared<CarrierProcess>(*program, std::move(arguments), config.environment());
    setTailnetState(searchingText);
    const std::uint64_t generation = ++tailnetGeneration_;
    try {
        // No callback is given, since the peers reach the model through setTailnetPeers() in
        // carrierEvent.
        process->start(carrierHandler(Slot::tailnet, Role::peers, generation, {}));
    } catch (const std::exception& error) {
        setTailnetState(tailnetCannotLaunch + errorText::of(error));
        return;
    }
    setTailnetProcess(std::move(process));
}

void RecorderModel::connectViaTailnet(const std::string& host) {
    std::weak_ptr<RecorderModel> weak = weak_from_this();
    // Runs when the dial is ready and gets the local listening address, not the remote host. The
    // weak pointer keeps the stored callback from holding the model alive.
    startTailnetDial(host + ":" + std::to_string(tailnetPort), [weak](const std::string& url) {
        if (auto self = weak.lock())
            self->connect(url);
    });
}

}  // namespace quillmere
