/*
 * Asks the sound server for its default source over a short-lived connection and turns the first
 * step that fails into a reason, which a second function words for the user. No stream is opened,
 * so a source that exists but cannot record passes.
 */
#include "QuillmereCapture/Sound/MicCheck.hpp"

#include "QuillmereCapture/Sound/PulseConnection.hpp"

namespace quillmere {

std::optional<MicProblem> microphoneProblem() {
    PulseConnection connection("Quillmere microphone check");
    if (connection.connect() != 0)
        return MicProblem::noSoundServer;
    const auto server = connection.serverInfo();
    if (!server)
        return MicProblem::noSoundServer;
    // A default name alone is not enough; the server must also find a source under it.
    if (server->defaultSource.empty() || !connection.sourceInfo(server->defaultSource))
        return MicProblem::noInputDevice;
    return std::nullopt;
}

const char* micProblemText(MicProblem problem) {
    switch (problem) {
    case MicProblem::noSoundServer:
        return "マイクを使えません: サウンドサーバーにつながりません（PipeWire か PulseAudio "
               "が動いているか確かめるか、ログインし直してください）";
    case MicProblem::noInputDevice:
        return "マイクを使えません: 入力装置がありません（マイクをつなぐか、サウンドの設定で入力"
               "装置を選んでください）";
    case MicProblem::unknown:
        break;
    }
    return "マイクを使えません（サウンドサーバーにつながらないか、入力装置がありません）";
}

}  // namespace quillmere
