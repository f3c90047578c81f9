/*
 * Carries out the recorder's commands without a window, from checking the arguments to the printed
 * report and the exit code. Headless::run refuses unknown options first, answers the commands that
 * need no stored data, and only then opens one Sender and hands it to the command's own function.
 * The feed drives the same chunk pipeline with a file in place of a microphone, queues what comes
 * out and reads it back to print its real length. Exit codes are shared by all commands: 0 for
 * done, 1 for a failure described on the error stream, 2 for arguments that lead to nothing to do.
 */
#include "QuillmereRecorder/Headless.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <system_error>

#include "QuillmereCapture/Audio/FFmpegLog.hpp"
#include "QuillmereCapture/Audio/Resampler.hpp"
#include "QuillmereCapture/Chunks/ChunkPipeline.hpp"
#include "QuillmereCapture/Chunks/ChunkWriter.hpp"
#include "QuillmereCapture/Files/AudioFileReader.hpp"
#include "QuillmereCapture/Sound/SystemAudioTap.hpp"
#include "QuillmereCore/SQL/Database.hpp"
#include "QuillmereCore/Store/Schema.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/ComputerName.hpp"
#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmereCore/System/Product.hpp"
#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmereRecorder/FileSending.hpp"
#include "QuillmereRecorder/Platform/XcbScreenReader.hpp"
#include "QuillmereRecorder/PresentationProbe.hpp"
#include "QuillmereSender/ChunkOutbox.hpp"
#include "QuillmereSender/DataRootLock.hpp"
#include "QuillmereTransfer/Box/BoxClient.hpp"
#include "QuillmereTransfer/Carriers/SenderTarget.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

/// Frames read from the input per step of the feed.
constexpr std::int64_t feedBlock = 4096;
/// Seconds the pairing commands wait for a library's card.
constexpr double helloTimeout = 10;

// The attribute lets the compiler check the arguments against the format text; 1 and 2 are the
// positions of the format and of the first value.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats in two passes: the first only measures, the second writes into a string of exactly that
// size, so no text is cut off. A formatting error gives the empty string.
std::string formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Measuring uses up the list it is given, so it works on a copy and leaves args whole for the
    // second pass.
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    // The extra one is for the terminating zero, which lands on the terminator the string already
    // has behind its last character.
    if (size > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

// Units of 1000 bytes, rounded down: 1999 bytes give 1 and 999 give 0.
long long kilobytes(std::int64_t bytes) { return static_cast<long long>(bytes / 1000); }

const char* truth(bool value) { return value ? "true" : "false"; }

/// ["a", "b"]; [] when empty.
std::string listText(const std::vector<std::string>& entries) {
    std::string text = "[";
    for (std::size_t i = 0; i < entries.size(); ++i)
        text += (i ? ", \"" : "\"") + entries[i] + "\"";
    return text + "]";
}

// Cuts toward zero, so 1919.9 becomes 1919, and returns the type that "%lld" requires.
long long whole(double value) { return static_cast<long long>(std::trunc(value)); }

// Returns the exit code so that a command can end with "return fail(...)".
int fail(std::ostream& err, const std::string& description) {
    err << "失敗しました: " << description << "\n";
    err.flush();
    return 1;
}

/// The library's answer on this device, in the words of the rest of the output (the stored
/// values "none", "requested" and "approved" are for files, not for the reader).
std::string_view pairingText(Box::PairingStatus status) {
    // Without a default case the compiler can warn when a status is added; the return after the
    // switch covers a value that matches no case.
    switch (status) {
    case Box::PairingStatus::none:
        return "登録されていません";
    case Box::PairingStatus::requested:
        return "許可を待っています";
    case Box::PairingStatus::approved:
        return "登録済み";
    }
    return "登録されていません";
}

/// What each command understands besides its own name: options that take the next argument as
/// their value, options alone, and whether the argument right after the command is its own
/// (the audio file of "--feed", the address of "--pair"), whatever it looks like.
struct CommandOptions {
    std::set<std::string_view> withValue, alone;
    bool firstIsOperand = false;
};

// These tables serve unknownOption alone. The command functions look for their options themselves,
// so a new option has to be entered here and read there; entered only there, it would be refused
// before its command runs.
const CommandOptions& optionsOf(std::string_view command) {
    static const CommandOptions none;
    static const CommandOptions feed{{"--system"}, {"--send"}, true};
    static const CommandOptions sendFile{{"--device"}, {}, false};
    static const CommandOptions pair{{"--code"}, {}, true};
    if (command == "--feed")
        return feed;
    if (command == "--send-file")
        return sendFile;
    if (command == "--pair")
        return pair;
    return none;
}

// The usage text goes to the ordinary output, while the code 2 still tells a script that nothing
// was carried out.
int usageError(std::ostream& out) {
    out << Headless::usage();
    out.flush();
    return 2;
}

bool has(const std::vector<std::string>& arguments, std::string_view flag) {
    for (const auto& argument : arguments)
        if (argument == flag)
            return true;
    return false;
}

/// The argument right after the first `flag`, if there is one.
std::optional<std::string> valueAfter(const std::vector<std::string>& arguments,
                                      std::string_view flag) {
    // Stopping one short of the end means that a flag standing last has no value, instead of
    // reading past the list.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == flag)
            return arguments[i + 1];
    return std::nullopt;
}

/// A library an older build wrote is brought to the current form first, which takes seconds for
/// a large one: how far it has come is said in tenths.
void upgradeLibrary(const fs::path& database, std::ostream& err) {
    if (!Schema::isBehind(database))
        return;
    err << "ライブラリを新しい形式に更新しています…\n";
    err.flush();
    Database db(database);
    // Starts below every possible tenth so that 0 % is printed too. After that a line appears only
    // when the tenth changes: 0.47 gives 4 and prints 40 %, and further calls stay silent until
    // 0.5.
    int said = -1;
    Schema::migrate(
        db,
        [&](double done) {
            const int tenths = static_cast<int>(done * 10);
            if (tenths == said)
                return;
            said = tenths;
            err << "  " << tenths * 10 << " %\n";
            err.flush();
        },
        Schema::patientUpgradeWait);
}

// The upgrade runs before the Sender is made on the same paths, so its progress lines come first.
// An error from either step reaches run, which reports it.
std::shared_ptr<Sender> openSender(std::ostream& err) {
    upgradeLibrary(AppPaths::recorder().database(), err);
    std::string name = ComputerName::current();
    return std::make_shared<Sender>(AppPaths::recorder(), name);
}

// The lock object stays in scope until the function returns, so it spans both the feed and the
// sending pass after it.
int feedCommand(Sender& sender, const std::vector<std::string>& arguments, std::ostream& out,
                std::ostream& err) {
    if (arguments.size() < 2)
        return usageError(out);
    const fs::path input = arguments[1];
    std::optional<fs::path> system;
    if (const auto file = valueAfter(arguments, "--system"))
        system = *file;
    // The running application owns the working folder and may clear it at its next start;
    // feeds beside one another only add chunks of their own.
    DataRootLock writer(DataRootLock::recordingFile(sender.paths.root));
    if (!writer.tryLock(true))
        return fail(err, "Quillmere Recorder が動いているあいだは --feed を使えません。"
                         "Quillmere Recorder を終えてからもう一度試してください");
    try {
        Headless::feed(input, system, *sender.outbox, sender.paths.recording(), out);
    } catch (const std::exception& e) {
        return fail(err, errorText::of(e));
    }
    // Reached only when the whole feed succeeded. The tick has just tried the library, hence the
    // true: an unreachable library is then reported as such and not as unchecked.
    if (has(arguments, "--send"))
        Headless::report(sender.tick({}), out, true);
    return 0;
}

int sendFileCommand(Sender& sender, const std::vector<std::string>& arguments, std::ostream& out,
                    std::ostream& err) {
    std::vector<fs::path> paths;
    std::string device;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        // The device name may stand anywhere among the paths and applies to every file, also those
        // named before it; when it is given twice, the last one counts.
        if (arguments[i] == "--device" && i + 1 < arguments.size()) {
            device = arguments[++i];
            continue;
        }
        paths.emplace_back(arguments[i]);
    }
    const auto files = FileSending::expand(paths);
    if (files.empty()) {
        out << "音声ファイルが見つかりません\n";
        out.flush();
        return 2;
    }
    const fs::path work = sender.paths.root / "tmp";
    // The first file that fails ends the command. Files before it stay queued, and their lines
    // have already been printed and flushed, so the output shows how far it came.
    for (const auto& file : files) {
        EnvelopeMeta meta;
        try {
            meta = FileSending::enqueue(file, device, *sender.outbox, work);
        } catch (const std::exception& e) {
            return fail(err, errorText::of(e));
        }
        // The c_str() pointers belong to temporary strings that live until the end of this
        // statement, after formatted has copied their text. Kept in pointer variables beforehand,
        // they would dangle.
        out << formatted("%s → %s  開始 %s  %.2f秒", file.filename().string().c_str(),
                         meta.ext.c_str(),
                         meta.startedAt ? Formatters::iso(*meta.startedAt).c_str() : "不明",
                         meta.duration.value_or(0))
            << "\n";
        out.flush();
    }
    // This command only queues, and the false tells the report that no contact with the library
    // was tried.
    Headless::report(sender.status(), out, false);
    return 0;
}

// Pairing takes two runs. The first, without a code, shows the check code; the second brings it
// back and makes the library the destination. Each run fetches the card anew and computes the code
// from it, so if something else answers the second time, the codes differ and the command stops
// before the request.
int pairCommand(Sender& sender, const std::vector<std::string>& arguments, std::ostream& out,
                std::ostream& err) {
    const auto url = arguments.size() >= 2 ? SenderTarget::parseURL(arguments[1]) : std::nullopt;
    if (!url)
        return usageError(out);
    std::optional<std::string> confirmed;
    // A "--code" with a missing or malformed value is an error and does not fall back to the run
    // without confirmation.
    if (has(arguments, "--code")) {
        const auto typed = valueAfter(arguments, "--code");
        confirmed = typed ? Headless::parseCheckCode(*typed) : std::nullopt;
        if (!confirmed)
            return usageError(out);
    }
    Card library;
    try {
        library = BoxClient::hello(*url, helloTimeout);
    } catch (const std::exception& e) {
        return fail(err, errorText::of(e));
    }
    const Identity me = sender.identity();
    const std::string code = Card::checkCode(library, me.card());
    std::string dashed = code;
    // Turns "123 456" into "123-456", which is a single word in a shell, so the suggested command
    // can be copied as it is; parseCheckCode turns it back.
    if (dashed.size() == 7)
        dashed[3] = '-';

    if (!confirmed) {
        // Whoever answered is not trusted yet: it gets this recorder's card, so that the library
        // can show the same check code beside the request, and nothing else. Only a run with
        // the confirmed code makes it the destination.
        try {
            BoxClient(*url, me, library, Sender::pairingTimeout).request();
        } catch (const std::exception& e) {
            return fail(err, errorText::of(e));
        }
        out << library.name << " の確認コード " << code << "\n"
            << "Quillmere に同じ確認コードが出ていることを確かめてから、--pair " << *url
            << " --code " << dashed << " で申し込んでください（まだ送り先にはしていません）\n";
        out.flush();
        return 0;
    }
    // Both sides have the form with a space, since parseCheckCode brings every accepted spelling
    // to it. This comparison has to stay ahead of sender.request, which sets the destination.
    if (*confirmed != code)
        return fail(err, "確認コードが合いません（この受け口の確認コードは " + code +
                             "）。送り先にはしていません");
    try {
        sender.request(library, *url);
    } catch (const std::exception& e) {
        return fail(err, errorText::of(e));
    }
    out << library.name << " に申し込みました。確認コード " << code << "\n";
    out.flush();
    return 0;
}

int watchCommand(std::ostream& out) {
    PresentationCheck::Snapshot snapshot;
    const char* display = std::getenv("DISPLAY");
    // With DISPLAY unset or empty no screen reader is made, and the report is printed from an
    // empty snapshot.
    if (display && *display) {
        XcbScreenReader reader;
        snapshot = PresentationProbe::snapshot(reader);
    }
    Headless::screenReport(snapshot, SystemAudioTap::othersPlayingOutput(), out);
    return 0;
}

}  // namespace

// Entry::main uses this set to choose between a headless run and the application. Each name also
// needs its branch in run, where the last else takes whatever is left: a name added only here
// would behave like "--status".
const std::set<std::string>& Headless::commands() {
    static const std::set<std::string> names{"--feed",   "--send-file", "--tick", "--pair",
                                             "--status", "--watch",     "--help", "--version"};
    return names;
}

// Written by hand beside commands() and optionsOf(), so a new command or option must be added to
// this text as well.
std::string Headless::usage() {
    return "quillmere-recorder の開発用の使い方（画面なし）:\n"
           "  quillmere-recorder --feed 音声 [--system 音声] [--send]\n"
           "      音声をマイクのかわりに録音の道（16kHz モノラル → 120秒ずつの "
           "m4a）に流して送り待ち"
           "に入れる。\n"
           "      --system は会議の相手の音のかわりに混ぜる音声。--send で終わったあと1回見回る（許"
           "可済みなら箱へ）\n"
           "  quillmere-recorder --send-file 音声やフォルダ... [--device 名前]\n"
           "      ほかの機器で録った音声を、1ファイル＝1会話として送り待ちに入れる（m4a・mp3・flac "
           "以外は m4a にする）\n"
           "  quillmere-recorder --pair <本体の受け口>   受け口につないで登録を申し込む（例 "
           "quillmere.local・http://100.64.0.1:8124）\n"
           "      [--code 123-456] Quillmere に出ている確認コード。なければ確認コードを出すだけで、"
           "送り先にはしない\n"
           "  quillmere-recorder --tick      "
           "1回見回る（送り待ちを本体へ送り、届いた写しを当てる）\n"
           "  quillmere-recorder --status    様子を出す\n"
           "  quillmere-recorder --version   版を出す\n"
           "  quillmere-recorder --watch     "
           "見張りの判定に使う画面の様子（発表中か・ほかのアプリが音"
           "を出しているか）を出す\n";
}

// Accepts "123-456", "123 456" and "123456" and returns "123 456" for each. Lengths are in bytes:
// two full-width digits also make six, and it is the digit check that turns them away.
std::optional<std::string> Headless::parseCheckCode(std::string_view typed) {
    std::string digits;
    if (typed.size() == 7 && (typed[3] == '-' || typed[3] == ' '))
        digits = std::string(typed.substr(0, 3)) + std::string(typed.substr(4));
    else if (typed.size() == 6)
        digits = std::string(typed);
    else
        return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    return digits.substr(0, 3) + " " + digits.substr(3);
}

std::optional<std::string> Headless::unknownOption(const std::vector<std::string>& arguments) {
    if (arguments.empty())
        return std::nullopt;
    // A first word without a dash is not reported as an option; run answers it with the usage text
    // instead.
    if (!commands().contains(arguments.front()))
        return arguments.front().starts_with("-") ? std::optional(arguments.front()) : std::nullopt;
    const CommandOptions& options = optionsOf(arguments.front());
    // Starts behind the command, or behind its operand when it has one, so an audio file whose
    // name begins with a dash is accepted after "--feed". For "--feed a.wav --sned" the loop
    // starts at index 2, finds "--sned" in neither set and returns it.
    for (std::size_t i = options.firstIsOperand ? 2 : 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (options.withValue.contains(argument)) {
            // Steps over the value, which may look like an option itself: in "--device -x" the
            // name is "-x".
            ++i;
            continue;
        }
        // A lone "-" or a file named without dashes is an operand; only what looks like an
        // option and is none is refused, so that a typo never runs as something else.
        if (argument.size() > 1 && argument.starts_with("-") && !options.alone.contains(argument))
            return argument;
    }
    return std::nullopt;
}

std::string Headless::refusal(std::string_view option) {
    return "「" + std::string(option) +
           "」という指定はありません。使い方は quillmere-recorder --help で出ます\n";
}

int Headless::run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    // Checked before the Sender is opened, so a mistyped option cannot set off an upgrade of the
    // library.
    if (const auto unknown = unknownOption(arguments)) {
        err << refusal(*unknown);
        err.flush();
        return 2;
    }
    // Leaves an empty list or a first word that is no command; past this point front() is valid
    // and names a known command.
    if (arguments.empty() || !commands().contains(arguments.front()))
        return usageError(out);
    const std::string& command = arguments.front();
    if (command == "--version") {
        out << "Quillmere Recorder " << Product::version << "\n";
        out.flush();
        return 0;
    }
    if (command == "--help") {
        out << usage();
        out.flush();
        return 0;
    }
    // Like the version and the help, this is answered before openSender, so it works without
    // opening or upgrading the library.
    if (command == "--watch")
        return watchCommand(out);
    // The commands' output is read by people and scripts: FFmpeg's own lines about the files it
    // reads would stand among ours, and each failure is said in our words anyway.
    FFmpegLog::silence();
    // Owned here for the rest of the run, as the command functions receive only a reference.
    std::shared_ptr<Sender> sender;
    try {
        sender = openSender(err);
    } catch (const std::exception& e) {
        return fail(err, errorText::of(e));
    }
    if (command == "--feed")
        return feedCommand(*sender, arguments, out, err);
    if (command == "--send-file")
        return sendFileCommand(*sender, arguments, out, err);
    if (command == "--pair")
        return pairCommand(*sender, arguments, out, err);
    // The tick tries the library before reporting, while the status only describes what is known;
    // the last argument of report carries that difference.
    if (command == "--tick")
        report(sender->tick({}), out, true);
    else
        report(sender->status(), out, false);
    return 0;
}

void Headless::feed(const fs::path& input, const std::optional<fs::path>& system,
                    ChunkOutbox& outbox, const fs::path& recording, std::ostream& out) {
    // Shared with the writer's callback, which moves into the pipeline with the writer, so the
    // results stay valid whichever is destroyed first. The outbox is captured by reference and
    // must outlive the pipeline.
    auto made = std::make_shared<Made>();
    auto writer = std::make_unique<ChunkWriter>(recording, [made, &outbox](const FinishedChunk& c) {
        try {
            made->metas.push_back(outbox.enqueue(c.url, c.startedAt, c.duration, c.peak, ""));
        } catch (...) {
            // Kept instead of thrown, so that an error in the outbox does not unwind through the
            // pipeline; it is rethrown after the stop. If several chunks fail, the last error is
            // the one reported.
            made->error = std::current_exception();
        }
    });
    ChunkPipeline pipeline(std::move(writer));

    // Both inputs are opened before the folder is created below, so a file that cannot be read
    // ends the feed before that step.
    const auto reader = AudioFileReader::open(input);
    std::unique_ptr<AudioFileReader> systemReader;
    std::unique_ptr<Resampler> resampler;
    if (system) {
        systemReader = AudioFileReader::open(*system);
        resampler = std::make_unique<Resampler>(systemReader->processingFormat());
    }
    fs::create_directories(recording);

    pipeline.mixSystem = system.has_value();
    const AudioFormat& format = reader->processingFormat();
    const double rate = format.sampleRate;
    const Date start = Date::now();
    while (reader->framePosition() < reader->length()) {
        // Time follows the position in the file and not the clock, because the file is read faster
        // than it would play. Taken before the read moves the position, it marks the block's first
        // frame: at 48000 Hz the second block is stamped 4096 / 48000, about 0.085 seconds, after
        // the start.
        const Date time{start.secondsSince1970 +
                        static_cast<double>(reader->framePosition()) / rate};
        std::optional<AudioBuffer> buffer;
        try {
            buffer.emplace(format, feedBlock);
        } catch (const std::bad_alloc&) {
            break;
        }
        reader->read(*buffer);
        if (buffer->frameLength() == 0)
            break;  // the decoder ended before the stated length
        // A system file shorter than the input simply runs out, and the remaining blocks go in
        // without it.
        if (systemReader && systemReader->framePosition() < systemReader->length()) {
            const double systemRate = systemReader->processingFormat().sampleRate;
            // As many frames as last as long as the block just read, which may be a short one at
            // the end. For 4096 frames at 48000 Hz and a system file at 44100 Hz that is 3763.2,
            // cut to 3763.
            const auto frames = static_cast<std::int64_t>(
                systemRate * static_cast<double>(buffer->frameLength()) / rate);
            if (frames > 0) {
                std::optional<AudioBuffer> other;
                try {
                    other.emplace(systemReader->processingFormat(), frames);
                } catch (const std::bad_alloc&) {
                }
                if (other) {
                    systemReader->read(*other);
                    // Pushed before the matching microphone block goes in below, so that the other
                    // side's sound is already waiting when that block is handled.
                    if (const auto converted = resampler->convert(*other))
                        pipeline.mix().push(*converted);
                }
            }
        }
        pipeline.input(*buffer, time);
    }
    // Must come before made is read, since chunks can still reach the callback until the pipeline
    // has stopped.
    pipeline.stop();
    if (made->error)
        std::rethrow_exception(made->error);

    // Only chunks are taken because files sent whole are queued with the number 0 and could stand
    // in for a chunk of that number.
    std::map<std::int64_t, fs::path> queued;
    for (const auto& item : outbox.items())
        if (item.meta.kind == EnvelopeMeta::Kind::chunk)
            queued.emplace(item.meta.seq, item.audio);
    double total = 0;
    for (const auto& meta : made->metas) {
        const auto found = queued.find(meta.seq);
        if (found == queued.end())
            continue;
        // Opens the queued file itself, so the printed line sets its real length beside the
        // duration stated in its metadata.
        const auto chunk = AudioFileReader::open(found->second);
        const AudioFormat& chunkFormat = chunk->processingFormat();
        const double seconds = static_cast<double>(chunk->length()) / chunkFormat.sampleRate;
        std::error_code ec;
        // A size that cannot be read is printed as 0 KB and does not end the report.
        const auto size = fs::file_size(found->second, ec);
        out << formatted("塊 #%lld  %s  %.2f秒（説明 %.2f秒）  %.0fHz %dch  最大振幅 %.3f  %lldKB",
                         static_cast<long long>(meta.seq),
                         Formatters::iso(meta.startedAt.value_or(start)).c_str(), seconds,
                         meta.duration.value_or(0), chunkFormat.sampleRate,
                         chunkFormat.channelCount, meta.peak.value_or(0),
                         kilobytes(ec ? 0 : static_cast<std::int64_t>(size)))
            << "\n";
        total += seconds;
    }
    out << formatted("塊 %zu個・合計 %.2f秒（元の音声 %.2f秒）", made->metas.size(), total,
                     static_cast<double>(reader->length()) / rate)
        << "\n";
    out.flush();
}

void Headless::report(const Sender::Status& status, std::ostream& out, bool contacted) {
    out << "この機器: " << status.me.name << "（" << status.me.id << "）\n";
    if (status.library && status.url) {
        // The order of the cases matters: a reachable library shows its pairing answer, then come
        // busy and unreachable, which are said only after an actual attempt. Without one the text
        // says that nothing was checked.
        out << "送り先: " << status.library->name << "（" << status.library->id << "） "
            << *status.url << "・"
            << (status.reachable           ? std::string(pairingText(status.libraryStatus))
                : contacted && status.busy ? std::string("混み合っています")
                : contacted                ? std::string("つながりません")
                            : std::string("確かめていません（--tick で確かめます）"))
            << "・確認コード " << Card::checkCode(*status.library, status.me)
            << "・Quillmere がまだ取り込んでいない " << status.outgoing.waiting << "件\n";
    } else {
        out << "送り先: まだありません（--pair <Quillmere の受け口> で申し込む）\n";
    }
    out << "送り待ち " << status.pending << "件（うちファイル " << status.pendingFiles << "件・"
        << kilobytes(status.pendingBytes) << "KB）・Quillmere がまだ取り込んでいない一番古いもの "
        << (status.oldestUnconsumed ? Formatters::iso(*status.oldestUnconsumed) : "なし")
        << "・最後に送った " << (status.lastSentAt ? Formatters::iso(*status.lastSentAt) : "まだ")
        << "\n";
    if (status.sendError)
        out << "⚠︎ " << *status.sendError << "\n";
    if (status.mirror) {
        const auto& mirror = *status.mirror;
        out << "届いた会話: " << mirror.conversations << "件・世代 " << mirror.generation
            << "・期間 "
            << (mirror.scopeDays != 0 ? "直近" + std::to_string(mirror.scopeDays) + "日" : "全部")
            << "・最後に受け取った "
            << (mirror.receivedAt ? Formatters::iso(*mirror.receivedAt) : "まだ") << "\n";
    }
    const auto& scan = status.mirrorReport;
    // A pass that brought nothing adds no line. Failures are tested separately because they are a
    // list and not part of the sum.
    if (scan.applied + scan.stale + scan.waiting + scan.downloading > 0 || !scan.failed.empty()) {
        out << "今回届いた会話: 当てた " << scan.applied << "（会話 " << scan.upserted
            << "・消した " << scan.deleted << "）・古い " << scan.stale << "・待ち " << scan.waiting
            << "・落としている途中 " << scan.downloading << "\n";
        for (const auto& failure : scan.failed)
            out << "⚠︎ 届いた会話を開けません: " << failure << "\n";
    }
    out.flush();
}

void Headless::screenReport(const PresentationCheck::Snapshot& snapshot, bool othersPlaying,
                            std::ostream& out) {
    std::vector<std::string> displays;
    // A display of 2560 by 1440 to the right of one 1920 wide is listed as "1920,0 2560x1440".
    for (const auto& d : snapshot.displays)
        displays.push_back(formatted("%lld,%lld %lldx%lld", whole(d.x), whole(d.y), whole(d.width),
                                     whole(d.height)));
    std::vector<std::string> windows;
    for (const auto& w : snapshot.windows)
        windows.push_back(formatted("%s %lldx%lld", w.app.c_str(), whole(w.bounds.width),
                                    whole(w.bounds.height)));
    // Judged from the same snapshot that is printed, so the output shows the verdict together with
    // the values it rests on.
    const auto reason = PresentationCheck::reason(snapshot);
    out << "ディスプレイ: " << listText(displays) << "・ミラーリング " << truth(snapshot.mirroring)
        << "\n"
        << "手前のアプリ: " << snapshot.frontmostApp.value_or("-") << "・画面全体に広げている "
        << truth(snapshot.frontmostHidesMenuBar) << "\n"
        << "発表のアプリの窓: " << listText(windows) << "\n"
        << "発表中: " << (reason ? reason->label() : "いいえ") << "\n"
        << "ほかのアプリが音を出している: " << truth(othersPlaying) << "\n";
    out.flush();
}

}  // namespace quillmere
