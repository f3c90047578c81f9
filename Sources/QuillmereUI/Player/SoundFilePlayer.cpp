#include "QuillmereUI/Player/SoundFilePlayer.hpp"

namespace quillmere {

std::unique_ptr<FilePlayer> SoundFilePlayer::open(const std::filesystem::path&) {
    throw PlaybackError("再生の部品がまだありません");
}

}  // namespace quillmere
