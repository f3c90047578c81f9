#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "QuillmereTransfer/Basics/Bytes.hpp"

#include "QuillmereCore/System/Date.hpp"

namespace quillmere::BoxHTTP {

/// The names under which signatures are recorded: "h" and a head signature's nonce; "b" and the
/// bytes of a body signature in hexadecimal (by the bytes, not the text: another spelling of the
/// same Base64 is the same signature).
std::string headSignatureName(std::string_view nonce);
std::string bodySignatureName(ByteView signature);

/// The signatures of requests already taken, so that no signed request is taken twice: a head's
/// own signature (by its nonce) and the body's signature of every signed request. Each is kept
/// until its own signing time has left the clock window, after which the clock check refuses it
/// anyway; a library clock set back keeps it longer, never shorter. A clock that ran ahead and
/// came back cannot open the door again either: for each sender the record keeps the latest
/// signing time it has let go of, and refuses as used whatever was signed at or before it, since
/// it can no longer tell such a request from one it took.
///
/// Only signatures that verified are recorded, so only the library's senders fill it; each
/// sender has room of its own (`perSender`), so that one device sending very many requests
/// fills only its own and never pushes out what another has used. A sender whose room is full
/// is refused (`busy`) until its oldest leave the window.
///
/// With a file, every signature is written there before `take` returns, and the file is read
/// back when the record is made: a library that was killed or quit and started again still
/// refuses what it took before. When the file cannot be written (a full disk, a file made
/// read-only), requests are refused as busy and the diagnostic log says why; the file is tried
/// again, written whole, by the first request after `retryPause`. Safe from any thread.
class UsedSignatures {
public:
    static constexpr std::size_t defaultPerSender = 16'384;
    /// Seconds between tries of a file that could not be written.
    static constexpr double retryPause = 2;

    /// Writes `text` whole to the open file `fd`; gives 0, or the errno of the failure.
    using Write = std::function<int(int fd, std::string_view text)>;
    /// The system's own write.
    static int systemWrite(int fd, std::string_view text);

    /// What a request's use of a signature comes to.
    enum class Take {
        fresh,  // never taken before: the request goes on
        used,   // taken before: a replay
        busy,   // the sender's room is full, or the file could not be written
    };

    /// How a signature is used.
    enum class Use {
        /// A head signature that lets a request's body in; the request's answer is still to
        /// come, and its `answer` use of the same signature is the same request, not a replay.
        admit,
        /// A signature a request is answered on: taken before (other than by its own `admit`)
        /// it is a replay.
        answer,
        /// A body signature of a request that a fresh head signature already vouches for:
        /// recorded, so that the same request without its head is a replay, but not refused
        /// itself (an honest recorder may send the same request twice in one second).
        note,
    };

    /// Held in memory only.
    explicit UsedSignatures(std::size_t perSender = defaultPerSender);
    /// Kept in `file` as well, and read from it now (what has left the window at `now` is
    /// dropped). A file that cannot be read starts an empty record; while it cannot be written
    /// every new signature is refused as busy, so that nothing is taken that a restart would
    /// forget. `write` writes to the file (the system's write unless given).
    UsedSignatures(std::filesystem::path file, Date now, std::size_t perSender = defaultPerSender,
                   Write write = {});
    UsedSignatures(const UsedSignatures&) = delete;
    UsedSignatures& operator=(const UsedSignatures&) = delete;
    ~UsedSignatures();

    /// Records `sender`'s `signature` (any text without white space) signed at `signedAt`.
    Take take(const std::string& sender, const std::string& signature, double signedAt, Date now,
              Use use = Use::answer);
    /// Every signature held, and those of one sender.
    std::size_t size() const;
    std::size_t size(const std::string& sender) const;
    /// Whether `sender`'s `signature` is held.
    bool contains(const std::string& sender, const std::string& signature) const;

    /// The one in-memory record of a process whose servers were given none of their own.
    static UsedSignatures& shared();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillmere::BoxHTTP
