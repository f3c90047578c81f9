/*
 * Turns the model's current state into two reports for showing to a user: a map of short labels
 * about what works and what doesn't, and ready-made texts for connecting other tools to this
 * library folder. Both are built afresh from the model's fields at each call and change nothing.
 * Values that come from the sender's last status have a fallback, so the report can be made before
 * a first status has arrived.
 */
#include "QuillmereRecorder/RecorderModel.hpp"

#include <nlohmann/json.hpp>

#include "QuillmereCore/Text/ShellQuote.hpp"

namespace quillmere {
namespace {

std::string_view pairingName(Box::PairingStatus status) {
    switch (status) {
    case Box::PairingStatus::none:
        return "none";
    case Box::PairingStatus::requested:
        return "requested";
    case Box::PairingStatus::approved:
        return "approved";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // can still warn when a new status lacks a case.
    return "none";
}

// With mirror and edit on and audio off this gives "見る○・音声×・手を入れる○".
std::string accessText(const BoxHTTP::Access& access) {
    const auto mark = [](bool on) { return on ? "○" : "×"; };
    return std::string("見る") + mark(access.mirror) + "・音声" + mark(access.audio) +
           "・手を入れる" + mark(access.edit);
}

/// A JSON string literal; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string jsonString(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::map<std::string, std::string> RecorderModel::problemState() const {
    std::map<std::string, std::string> state;
    // Points into status_, so it must not outlive this call; null means no status has arrived yet.
    const Sender::Status* s = status_ ? &*status_ : nullptr;
    state["recording"] = std::string(toRaw(state_));
    // A denied microphone wins over a silent one when both flags are set.
    state["mic"] = micDenied_ ? "使えない" : micSilent_ ? "音が入らない" : "ふつう";
    state["systemAudio"] = !includeSystemAudio_ ? "オフ"
                           : systemAudioError_  ? "オン（取れない）"
                                                : "オン";
    // "?" means not known yet, which differs from "none", a status without a pairing. The counts
    // below don't make this distinction and read "0件" in both cases.
    state["pairing"] = s ? std::string(pairingName(s->libraryStatus)) : "?";
    state["reachable"] = s && s->reachable ? "届く" : "届かない";
    state["pendingChunks"] = std::to_string(s ? s->pending : 0) + "件";
    state["pendingCommands"] = std::to_string(s ? s->pendingCommands : 0) + "件";
    state["access"] = s && s->access ? accessText(*s->access) : "?";
    state["mirrorConversations"] =
        std::to_string(s && s->mirror ? s->mirror->conversations : 0) + "件";
    state["p2p"] = p2pEnabled_ ? p2pState_ : "オフ";
    state["tailnet"] = tailnetEnabled_ ? tailnetState_ : "オフ";
    // Only whether a folder is set is told, not its path.
    state["watchFolder"] = watchFolder_.empty() ? "なし" : "あり";
    // The error keys exist only while there is an error, so a reader has to test for the key
    // rather than for an empty text.
    if (startupError_)
        state["startupError"] = *startupError_;
    if (recordError_)
        state["recordError"] = *recordError_;
    if (s && s->sendError)
        state["sendError"] = *s->sendError;
    if (s && s->commandError)
        state["commandError"] = *s->commandError;
    return state;
}

std::vector<RecorderModel::MCPCommand> RecorderModel::mcpCommands() const {
    // The user pastes these into a shell or a configuration file: the paths are quoted for the
    // shell and written as JSON strings, so a space, a quote or a "$" in them stays literal.
    const std::string root = paths_.root.string();
    const std::string tool = environment_.aiToolPath().string();
    // Only the value is quoted: in the last entry this stands before the command, where a shell
    // takes it as an assignment only if the name and "=" are unquoted.
    const std::string home = "QUILLMERE_HOME=" + shellQuoted(root);
    const std::string quotedTool = shellQuoted(tool);
    // One member without outer braces, to be pasted into an existing JSON object. It uses the raw
    // paths, because shell quotes would become part of the value here.
    const std::string json = jsonString("quillmere") + ": { " + jsonString("command") + ": " +
                             jsonString(tool) + ", " + jsonString("args") + ": [" +
                             jsonString("mcp") + "], " + jsonString("env") + ": { " +
                             jsonString("QUILLMERE_HOME") + ": " + jsonString(root) + " } }";
    // The "--" ends the options of the outer command, so what follows is taken as the tool's own
    // command line.
    return {
        {"Claude Code", "claude mcp add quillmere -e " + home + " -- " + quotedTool + " mcp"},
        {"Codex", "codex mcp add quillmere --env " + home + " -- " + quotedTool + " mcp"},
        {"Claude Desktop など", json},
        {"コマンド", home + " " + quotedTool + " search 検索語 --json"},
    };
}

}  // namespace quillmere
