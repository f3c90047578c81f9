#pragma once

#include <exception>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereSender/PresentationCheck.hpp"
#include "QuillmereSender/Sender.hpp"
#include "QuillmereTransfer/Crypto/EnvelopeMeta.hpp"

namespace quillmere {

class ChunkOutbox;

/// The recorder's command line without windows, for scripts, servers and developers: feed an
/// audio file through the recording path, queue files for sending, run one send cycle, pair with
/// a library, print the link's state or the screen facts of the watch alerts. Commands that
/// touch data open a sender of their own on the recorder's data root, the one the application
/// uses; the outbox and the send cycle keep the two apart.
///
///     quillmere-recorder --feed talk.wav --send
///     quillmere-recorder --pair quillmere.local --code 123-456
///
/// Results go to `out`, failure lines ("失敗しました: " + the error) to `err`. Exit codes: 0 done
/// (also when a send cycle reports problems in its status), 1 an operation failed, 2 a usage
/// error, also an option the command does not know (said on `err`).
class Headless {
public:
    Headless() = delete;

    /// "--feed", "--send-file", "--tick", "--pair", "--status", "--watch", "--help".
    static const std::set<std::string>& commands();

    /// Runs the command that `arguments` (without the program path) start with.
    static int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

    /// What the feed's chunk callback collects: the metadata of every chunk the outbox took, and
    /// the last failure to queue one.
    struct Made {
        std::vector<EnvelopeMeta> metas;
        std::exception_ptr error;
    };

    /// Plays `input` (and `system` as the other side of a call, mixed in while it lasts) through
    /// the chunk pipeline as fast as it reads, queues every chunk in `outbox`, then prints one
    /// line per chunk and a summary. Chunk files are written in `recording`. Throws the first
    /// failure of opening, reading, converting, writing or queuing; chunks queued before it stay.
    static void feed(const std::filesystem::path& input,
                     const std::optional<std::filesystem::path>& system, ChunkOutbox& outbox,
                     const std::filesystem::path& recording, std::ostream& out);

    /// The status lines of the link to the library. `contacted`: whether this run tried to reach
    /// the library (a send cycle); without it an unreached library reads as not checked rather
    /// than as out of reach.
    static void report(const Sender::Status& status, std::ostream& out, bool contacted);

    /// The screen facts of the watch alerts, as "--watch" prints them.
    static void screenReport(const PresentationCheck::Snapshot& snapshot, bool othersPlaying,
                             std::ostream& out);

    /// The first argument that looks like an option ("-x", "--x") and that the command does not
    /// understand, or a first argument of that look that is no command; absent when there is none.
    /// The values of options that take one, and the file of "--feed" and the address of "--pair",
    /// are never taken for options.
    static std::optional<std::string> unknownOption(const std::vector<std::string>& arguments);

    /// The line on standard error for an unknown option (exit code 2), with its line break.
    static std::string refusal(std::string_view option);

    /// The usage text, with its final line break.
    static std::string usage();

    /// The check code a user typed ("123-456", also "123 456" or "123456") in the form the
    /// recorder shows it ("123 456"); absent for anything else.
    static std::optional<std::string> parseCheckCode(std::string_view typed);
};

}  // namespace quillmere
