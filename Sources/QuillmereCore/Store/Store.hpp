#pragma once

// Each group of operations keeps its includes and declarations between its own markers, so that
// the groups can grow independently.

// <includes: opening, recordings, processing queue, settings table>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/Records/Conversation.hpp"
#include "QuillmereCore/Records/ConversationKind.hpp"
#include "QuillmereCore/Records/Recording.hpp"
#include "QuillmereCore/Records/Retention.hpp"
#include "QuillmereCore/Records/SourceKind.hpp"
#include "QuillmereCore/Records/Stage.hpp"
#include "QuillmereCore/SQL/Database.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/Date.hpp"
// </includes: opening, recordings, processing queue, settings table>

// <includes: transcripts, segments, conversation speakers>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/Records/Segment.hpp"
#include "QuillmereCore/Records/Transcript.hpp"
#include "QuillmereCore/Speakers/SpeakerMatcher.hpp"
#include "QuillmereCore/Speakers/SpeakerRecords.hpp"
#include "QuillmereCore/System/Date.hpp"
// </includes: transcripts, segments, conversation speakers>

// <includes: search, settings, conversations, trash, minutes, export>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuillmereCore/Records/AudioLocation.hpp"
#include "QuillmereCore/Records/Conversation.hpp"
#include "QuillmereCore/Records/ConversationKind.hpp"
#include "QuillmereCore/SQL/DBError.hpp"
#include "QuillmereCore/Search/SearchFilter.hpp"
#include "QuillmereCore/Search/SearchHit.hpp"
#include "QuillmereCore/Store/AppSettings.hpp"
#include "QuillmereCore/System/Date.hpp"
// </includes: search, settings, conversations, trash, minutes, export>

// <includes: people, unnamed voices, devices>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/Records/Device.hpp"
#include "QuillmereCore/Records/SentFile.hpp"
#include "QuillmereCore/Speakers/SpeakerRecords.hpp"
#include "QuillmereCore/System/Date.hpp"
// </includes: people, unnamed voices, devices>

// <includes: chunks>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/Records/Chunk.hpp"
#include "QuillmereCore/Records/TimeRange.hpp"
#include "QuillmereCore/System/Date.hpp"
// </includes: chunks>

// <includes: mirror>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereCore/Records/Conversation.hpp"
#include "QuillmereCore/Records/Device.hpp"
#include "QuillmereCore/Records/MirrorBatch.hpp"
#include "QuillmereCore/Search/SearchFilter.hpp"
#include "QuillmereCore/System/Date.hpp"
// </includes: mirror>

namespace quillmere {

/// The one gateway to a library database. It has no state of its own beyond its connection and
/// its data root; every operation may be called from any thread (the connection serializes them).
class Store {
    struct MemoryTag {};
    Store(const AppPaths& paths, MemoryTag);

public:
    // <opening, recordings, processing queue, settings table>
    // Every operation throws `DBError` on a database failure and then changes nothing. Lookups
    // that find nothing give absent, false or 0.

    /// Opens the library of `paths`: read-write creates the audio folder (and the root), opens
    /// "quillmere.sqlite" and migrates it to the current schema; read-only does neither. Throws
    /// `DBError`, or `std::filesystem::filesystem_error` when the folders cannot be made; the
    /// caller then goes on without a library.
    explicit Store(const AppPaths& paths, bool readOnly = false);
    /// An empty library of the current schema held in memory only, for `paths`: what a look at
    /// a data root that has no library yet shows, without creating one there.
    static std::shared_ptr<Store> inMemory(const AppPaths& paths);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    /// The library's connection; other parts of the system run their own statements through it.
    Database db;
    /// The data root the library belongs to.
    const AppPaths paths;
    /// The time written into new rows and deletion marks. Tests may replace it before the store
    /// is shared; it is not changed afterwards.
    std::function<Date()> clock = &Date::now;

    /// What `insertRecording` stores: a recording and the new conversation made of it.
    struct NewRecording {
        std::string source;
        SourceKind sourceKind = SourceKind::file;
        std::string originalName;
        std::optional<std::string> originalPath;
        Date startedAt;
        /// The sender's sequence number; 0 when there is none.
        std::int64_t seq = 0;
        double duration = 0;
        /// Relative to the audio folder.
        std::string audioPath;
        std::string audioFormat;
        std::string sha256;
        Retention retention = Retention::keep;
        std::optional<Date> expiresAt;
        /// The kind of the new conversation.
        ConversationKind kind = ConversationKind::conversation;
    };

    struct InsertedRecording {
        std::int64_t recordingID = 0;
        std::int64_t conversationID = 0;
        bool operator==(const InsertedRecording&) const = default;
    };

    /// How fast an engine transcribes: seconds of speech per second of work (2.0 is twice real
    /// time), over `count` transcripts.
    struct EngineSpeed {
        double factor = 0;
        std::int64_t count = 0;
        bool operator==(const EngineSpeed&) const = default;
    };

    /// Inserts the recording (stage "transcribe"), its conversation (from `startedAt` to
    /// `startedAt` + `duration`, of `kind`) and the link between them at offset 0, as one
    /// transaction. A second recording with the same hash or the same source, start and seq fails
    /// and leaves nothing behind.
    InsertedRecording insertRecording(const NewRecording& recording);

    std::optional<Recording> recording(std::int64_t id);
    /// The recording with this content hash (the importer's duplicate check).
    std::optional<Recording> recording(std::string_view sha256);
    /// True when a recording of this origin exists.
    bool hasRecording(std::string_view source, Date startedAt, std::int64_t seq);
    /// True when a recording was imported from this path.
    bool hasRecording(std::string_view originalPath);

    /// The processing queue: recordings not done and without error, by stage (transcribe,
    /// speakers, summarize, store, then anything else, i.e. extra), then newest start first, then
    /// highest id first. The pipeline takes the first, runs its next stage and asks again.
    std::vector<Recording> pendingRecordings();

    /// Moves the recording to `stage` and clears its error.
    void setStage(std::int64_t recordingID, Stage stage);
    /// Records a failure: the message (kept unchanged, shown in the job list) and one more
    /// attempt. The recording leaves the queue until `retry` or `setStage`.
    void setError(std::int64_t recordingID, std::string_view message);
    /// Clears the error, so the recording is pending again.
    void retry(std::int64_t recordingID);
    /// Clears every recording's error and sends every given-up chunk back to the pipeline (to
    /// detection, or to assembly when its speech is known) with no failures counted; returns how
    /// many were failed.
    std::int64_t retryFailed();

    /// Queues (stage "extra") every finished recording with audio whose conversation has no
    /// transcript of `engine`; returns how many were queued.
    std::int64_t queueEngine(std::string_view engine);
    /// How many recordings `queueEngine(engine)` would queue.
    std::int64_t countMissing(std::string_view engine);
    /// Per engine, the speed over its measured transcripts holding more than 30 seconds of speech
    /// (the lengths of their lines), speech per second of work; engines without such transcripts
    /// have no entry.
    std::map<std::string, EngineSpeed> engineSpeeds();

    /// Stores the audio file's new place and format; absent stores NULL.
    void updateAudio(std::int64_t recordingID, const std::optional<std::string>& path,
                     const std::optional<std::string>& format);
    /// Marks the audio deleted now (its path becomes NULL). The caller deletes the file.
    void markAudioDeleted(std::int64_t recordingID);
    /// Finished recordings whose audio is still there and has expired at or before `now`.
    std::vector<Recording> expiredRecordings(Date now);
    /// The `limit` most recently inserted recordings, newest first.
    std::vector<Recording> recentRecordings(std::int64_t limit);
    /// Recordings not done, failed ones included, and the given-up chunks (audio waiting for
    /// the user's retry).
    std::int64_t unfinishedRecordingCount();
    /// Recordings whose processing failed (an error is present), at any stage, and the chunks
    /// given up with their audio kept.
    std::int64_t failedRecordingCount();
    /// The conversation the recording belongs to.
    std::optional<std::int64_t> conversationID(std::int64_t recordingID);
    /// The conversation with its first recording's source, audio, stage and error; absent when it
    /// has no recording at offset 0. Trashed conversations are found too.
    std::optional<Conversation> conversation(std::int64_t id);

    /// The raw text stored under `key` in the settings table; absent when there is none (an
    /// empty text is a value). Keys and the meaning of their texts belong to their callers.
    std::optional<std::string> settingValue(std::string_view key);
    /// Stores `value` under `key`, replacing an earlier one; absent removes the key (removing a
    /// missing key is no error). Opens no transaction: called inside one, it is part of it.
    void setSettingValue(std::string_view key, const std::optional<std::string>& value);
    // </opening, recordings, processing queue, settings table>

    // <transcripts, segments, conversation speakers>

    /// Stores one engine's transcript of a conversation in one transaction, replacing that
    /// engine's lines and full-text rows (other engines' stay): lines in start order, blank ones
    /// dropped, each shown as `normalize` of its trimmed text. The conversation's speech seconds
    /// only grow, its first locale stays, and stored speakers label the new lines.
    void saveTranscript(std::int64_t conversationID, std::string_view engine,
                        const std::optional<std::string>& model,
                        const std::optional<std::string>& locale,
                        const std::vector<SegmentDraft>& segments,
                        std::optional<double> processSeconds,
                        const std::function<std::string(const std::string&)>& normalize);
    /// Removes one engine's transcript, lines and full-text rows in one transaction.
    void deleteTranscript(std::int64_t conversationID, std::string_view engine);
    /// The conversation's transcripts by engine name.
    std::vector<Transcript> transcripts(std::int64_t conversationID);
    /// The engines that have at least one line for the conversation, by name.
    std::vector<std::string> engines(std::int64_t conversationID);
    /// One engine's lines by start (the first engine by name when none is given).
    std::vector<Segment> segments(std::int64_t conversationID,
                                  const std::optional<std::string>& engine = std::nullopt);
    /// Rewrites the full-text rows of title, summary and minutes. Runs inside the caller's
    /// transaction.
    void reindexMeta(std::int64_t conversationID);

    /// Replaces a conversation's speakers in one transaction: speakers without turns are dropped,
    /// the others numbered by first speech and matched against the named people's prints; the
    /// conversation counts as done and its lines are labelled.
    void saveSpeakers(std::int64_t conversationID, const std::vector<DiarizedSpeaker>& speakers,
                      Date now);
    /// Every person with a decodable print, in the database's order; read afresh on every call.
    std::vector<SpeakerMatcher::Candidate> matchCandidates();
    /// Labels an engine's lines (every engine's when none is given) from the stored speakers'
    /// turns, in one transaction (the caller's when one runs). Without stored speakers the lines
    /// stay as they are.
    void applySpeakers(std::int64_t conversationID,
                       const std::optional<std::string>& engine = std::nullopt);
    /// Relabels the conversations after people changed and moves their update times, distinct
    /// and rising with the ids. Runs inside the caller's transaction.
    void refreshSpeakerNames(const std::set<std::int64_t>& conversationIDs, Date now);
    /// True once speaker identification has run for the conversation.
    bool hasSpeakers(std::int64_t conversationID);
    /// The conversation's speakers by ordinal, with their people's names.
    std::vector<ConversationSpeaker> conversationSpeakers(std::int64_t conversationID);
    /// Finished recordings with audio whose conversation has not had speaker identification.
    std::int64_t countWithoutSpeakers();
    /// Sends those recordings back to the pipeline's extra stage; returns how many changed.
    std::int64_t queueSpeakers();

    // </transcripts, segments, conversation speakers>

    // <search, settings, conversations, trash, minutes, export>
    // Search and the list filter.

    /// The WHERE text (" WHERE " and the conditions joined by " AND ", the trash condition
    /// always first) and its arguments for a filter. Statements that append it name the
    /// conversation `c` and its first recording `r`.
    static std::pair<std::string, Arguments> filterClause(const SearchFilter& filter);
    /// The query split at white space (the ideographic space too); no other syntax. A term
    /// ends at a NUL in it (the rest of it is dropped, and a term left empty with it).
    static std::vector<std::string> terms(std::string_view query);
    /// Conversations in which every term matches (title, summary, minutes or any engine's line),
    /// newest first, each with its hits. Terms only ever reach SQLite as bound values.
    std::vector<ConversationResult> search(std::string_view query, const SearchFilter& filter,
                                           std::int64_t limit, std::int64_t hitsPerConversation,
                                           bool context);
    struct Neighbors {
        std::optional<std::string> before;
        std::optional<std::string> after;
        bool operator==(const Neighbors&) const = default;
    };
    /// The adjacent lines of the same engine, by (start, id).
    Neighbors neighbors(std::int64_t segmentID);
    /// How many time windows the searches of short terms have run on this store so far: a
    /// search stops at the first window that completes its result, and tests watch that.
    std::atomic<std::int64_t> searchWindowsRun{0};
    /// The most index rows a search reads whole for one term; a term in more rows is looked up
    /// in the row ranges of the candidate conversations instead, newest first, group by group,
    /// until the result is complete. Tests lower it to reach that path on small libraries.
    std::atomic<std::int64_t> searchRowsReadWhole{5'000};

    // Settings.

    /// Never fails: an unreadable table gives the defaults, a malformed value its field's default.
    AppSettings loadSettings();
    /// Writes all eighteen keys in one transaction; a failure leaves the table as it was.
    void saveSettings(const AppSettings& settings);

    // Conversations and the trash.

    /// The live conversations inside the filter, newest start first (equal starts in the order
    /// of their ids), at most `limit`. Reads only the rows it returns when no filter narrows
    /// what the index on (trashed_at, started_at) delivers.
    std::vector<Conversation> conversations(const SearchFilter& filter, std::int64_t limit);
    /// The statement of `conversations` and its arguments.
    static std::pair<std::string, Arguments> conversationsStatement(const SearchFilter& filter,
                                                                    std::int64_t limit);
    /// Every recording source, in text order (trashed and unlinked recordings too), each once;
    /// one index step per source.
    std::vector<std::string> sources();
    /// The statement of `sources`.
    static const std::string_view sourcesQuery;
    void updateSummary(std::int64_t conversationID, const std::optional<std::string>& title,
                       const std::optional<std::string>& summary);
    /// `touch` moves `updated_at` (the mirror's change marker); mirrored copies pass false.
    void updateTitle(std::int64_t conversationID, const std::optional<std::string>& title,
                     bool touch);
    void setKind(std::int64_t conversationID, ConversationKind kind, bool touch);
    /// True when the conversation is live and passes the filter.
    bool conversationInScope(std::int64_t id, const SearchFilter& filter);
    /// Keeps the first trash time of a conversation already in the trash.
    void trash(std::int64_t conversationID, Date at);
    void restore(std::int64_t conversationID);
    struct TrashEntry {
        Conversation conversation;
        Date trashedAt;
        bool operator==(const TrashEntry&) const = default;
    };
    /// Most recently trashed first.
    std::vector<TrashEntry> trashedConversations();
    /// The stored audio paths of the conversations `purgeTrash` deleted, and the error that
    /// stopped it, if any. The conversations deleted before a failure stay deleted, so their
    /// audio must still be removed: callers delete `audioPaths` first, then report `error`.
    struct PurgeResult {
        std::vector<std::string> audioPaths;
        std::optional<DBError> error;
    };
    /// Deletes, each in a transaction of its own, the conversations trashed more than
    /// `olderThan` days before `now`.
    [[nodiscard]] PurgeResult purgeTrash(std::int64_t olderThan, Date now);
    /// Deletes a conversation, its recordings and search rows for good; returns the stored audio
    /// paths of its recordings, which the caller removes with `deleteAudioFiles`.
    std::vector<std::string> deleteConversation(std::int64_t id);
    std::optional<AudioLocation> audioLocation(std::int64_t conversationID);
    /// Removes the audio files of stored audio paths. Only paths that `AppPaths::audioURL`
    /// accepts are touched, so nothing outside the audio folder is ever deleted; folders are
    /// never removed. Never throws; returns how many files were removed.
    std::size_t deleteAudioFiles(const std::vector<std::string>& audioPaths);

    // Minutes per engine.

    using MinutesByEngine = std::map<std::string, std::string>;
    MinutesByEngine minutesByEngine(std::int64_t conversationID);
    /// Stores (or, with an absent or empty text, removes) one engine's minutes and rebuilds the
    /// combined minutes, in one transaction.
    void updateMinutes(std::int64_t conversationID, const std::string& engine,
                       const std::optional<std::string>& minutes);
    /// Replaces the per-engine rows inside the caller's transaction; the combined text is the
    /// caller's to write.
    void replaceMinutes(std::int64_t conversationID, const MinutesByEngine& byEngine, Date at);
    /// The names in the settings' engine order, unlisted names after them in text order.
    std::vector<std::string> engineOrder(std::vector<std::string> names);
    /// One engine's minutes as they are; several under a heading each, in the given order.
    static std::optional<std::string> combinedMinutes(
        const MinutesByEngine& byEngine,
        const std::function<std::vector<std::string>(const std::vector<std::string>&)>& order);

    // Markdown export.

    /// The conversation as a Markdown document with one engine's transcript (absent: the first
    /// engine by name); absent when there is no such conversation.
    std::optional<std::string> markdown(std::int64_t conversationID,
                                        const std::optional<std::string>& engine,
                                        bool includeSummary);
    // </search, settings, conversations, trash, minutes, export>

    // <people, unnamed voices, devices>
    // People and the user's naming of voices. Every change ends by rewriting the speaker names
    // of the lines it touches, inside the same transaction.

    /// Every person by name (byte order), with the number of conversations in which one of
    /// their voices speaks.
    std::vector<Person> people();
    /// Enters a person; the name is trimmed and must not be empty (`QuillmereError` code 40);
    /// an empty note is stored as none. Returns the new id.
    std::int64_t createPerson(std::string_view name, Date consentAt,
                              const std::optional<std::string>& note, Date now);
    /// Changes the given fields only. A name that is blank after trimming makes the whole call
    /// write nothing. A new name is written into the lines of the person's conversations.
    void updatePerson(std::int64_t id, const std::optional<std::string>& name,
                      const std::optional<Date>& consentAt, const std::optional<std::string>& note);
    /// Removes the person; their voices become undecided and lose their prints.
    void deletePerson(std::int64_t id);
    /// The conversations in which a voice is linked to the person.
    std::set<std::int64_t> conversations(std::int64_t ofPerson);
    /// Links the voices to the person, or unlinks them (no person), as the user's decision;
    /// rebuilds the prints concerned and identifies the other voices again. Returns how many
    /// conversations had their names rewritten.
    std::int64_t assignVoices(const std::vector<std::int64_t>& voiceIDs,
                              std::optional<std::int64_t> personID);
    /// The person's print from the voices the user linked to them: those with enough speech,
    /// or all of them when none has enough.
    void rebuildVoicePrint(std::int64_t personID);
    /// The length of the current form of voice print: that of the newest stored voice's print.
    std::optional<std::size_t> currentPrintLength();
    /// The voices of one conversation whose prints are of another form than `printLength`,
    /// where the conversation's one recording keeps its audio: what can be measured again.
    struct VoicesToMeasure {
        std::int64_t conversationID = 0;
        std::string audioPath;
        /// By voice label: its turns in the recording, and its row.
        std::map<std::string, std::vector<TimeRange>> turns;
        std::map<std::string, std::int64_t> voiceIDs;
    };
    std::vector<VoicesToMeasure> voicesOfOtherForm(std::size_t printLength);
    /// Stores voices' prints measured again (at unit length), rebuilds the prints of the people
    /// the user linked them to and matches the automatic voices again. Returns how many
    /// conversations had their names rewritten.
    std::int64_t replaceVoicePrints(const std::map<std::int64_t, std::vector<float>>& prints);
    /// Matches every undecided or automatic, visible voice again; returns the conversations whose
    /// matched person changed.
    std::set<std::int64_t> reidentify();

    // Unnamed voices, offered in bundles of similar voices.

    /// The bundles of the unnamed voices of the `limit` most recent voices, at most
    /// `maxBundles` of them (a negative count gives none), the most speech first.
    std::vector<VoiceBundle> unnamedVoiceBundles(std::int64_t limit, std::int64_t maxBundles);
    void hideVoices(const std::vector<std::int64_t>& voiceIDs, bool hidden);
    /// Returns how many voices were shown again.
    std::int64_t unhideAllVoices();
    std::int64_t hiddenVoiceCount();

    // Paired sender devices.

    /// Oldest first.
    std::vector<Device> devices();
    std::optional<Device> device(std::string_view id);
    /// Inserts the device, or for a known id takes only the new key and status: the name the
    /// user may have given, the rights, counters and mirror state stay.
    void saveDevice(std::string_view id, std::string_view name, std::string_view kind,
                    std::string_view publicKey, Device::Status status);
    void renameDevice(std::string_view id, std::string_view name);
    void setDeviceAccess(std::string_view id, bool audio, bool edit);
    void deleteDevice(std::string_view id);
    /// One received item: counts it and clears the last error.
    void noteReceived(std::string_view deviceID, Date at);
    /// Sets the last receiving error; none clears it.
    void noteDeviceError(std::string_view deviceID, const std::optional<std::string>& error);
    /// The newest rows of sent files kept per device.
    static constexpr std::int64_t keptSentFiles = 200;
    /// Records what became of a file the device sent, with its id, and counts a refused or
    /// duplicate file on the device (a taken one is counted by `noteReceived`). An upload keeps
    /// its first outcome: the same envelope again (a recorder that sent it once more because
    /// the answer was lost, and found its own import) changes nothing and returns false. Only
    /// the device's newest `keptSentFiles` rows stay. Throws the store's error.
    bool noteSentFile(const SentFile& file);
    /// The device's files that were not taken, newest first: at most `limit`, none older than
    /// `since`.
    std::vector<SentFile> filesNotTaken(std::string_view deviceID, Date since, std::int64_t limit);
    // </people, unnamed voices, devices>

    // <chunks>
    /// Registers a chunk received from another device, whose file is already in the audio
    /// folder. Absent when a chunk with the same source, start and number exists.
    std::optional<std::int64_t> insertChunk(const std::optional<std::string>& deviceID,
                                            const std::string& source, Date startedAt,
                                            std::int64_t seq, double duration,
                                            std::optional<double> peak,
                                            const std::string& audioPath);
    /// Moves a chunk file recorded on this computer into the audio folder's "chunks" day
    /// folder, numbers it and registers it. Absent (the moved file removed) on a duplicate. On
    /// any failure after the move the file goes back where it came from before the error is
    /// thrown, so no chunk file is left in the library without a row. Facts that cannot be
    /// true (`ChunkFacts::problem`) throw `QuillmereError` before the file moves.
    std::optional<std::int64_t> insertLocalChunk(const std::filesystem::path& file,
                                                 const std::string& source, Date startedAt,
                                                 double duration, std::optional<double> peak);
    /// Chunks waiting for speech detection with fewer than `Chunk::attemptLimit` failed attempts.
    std::vector<Chunk> chunksToDetect();
    void setChunkSpeech(std::int64_t id, const std::vector<TimeRange>& speech);
    /// Records a failed detection; with `giveUp`, a chunk still in `detect` is given up in the
    /// same transaction: it becomes `used` with its audio path kept and no speech, so that it
    /// leaves the open chunks (nothing after it waits for it) and counts as failed. Only a
    /// detection that found no speech makes a chunk silent.
    void setChunkError(std::int64_t id, const std::string& message, bool giveUp);
    /// Chunks given up after their failures: `used`, with their audio kept and an error.
    std::int64_t givenUpChunkCount();
    /// Sends the given-up chunks back: to `detect` when their speech is unknown, else to
    /// `ready`, with error and attempts cleared. Returns how many.
    std::int64_t retryGivenUpChunks();
    /// Chunks in `detect` or `ready`, by source, each list by start and number.
    std::map<std::string, std::vector<Chunk>> openChunks();
    /// The latest end of any chunk of the source, in any stage.
    std::optional<Date> latestChunkEnd(const std::string& source);
    std::vector<Chunk> chunks(const std::vector<std::int64_t>& ids);
    /// Sets the stage of every chunk in one transaction; without `keepAudio` their audio paths
    /// are cleared (deleting the files is the caller's work).
    void markChunks(const std::vector<std::int64_t>& ids, Chunk::Stage stage, bool keepAudio);
    /// The times of the source's recordings whose name begins with `titlePrefix` (taken
    /// literally) and that overlap the open interval from `from` to `to`.
    std::vector<DateRange> chunkConversationRanges(const std::string& source, Date from, Date to,
                                                   const std::string& titlePrefix);
    /// Chunks in `detect` or `ready`.
    std::int64_t pendingChunkCount();
    // </chunks>

    // <mirror>
    // The library's side: batches of what one device may see, and the device's bookkeeping.

    /// A batch and the cursor to store with `noteMirrorSent` and pass as `since` next time.
    struct MirrorBatchResult {
        MirrorBatch batch;
        std::optional<MirrorCursor> cursor;
        bool operator==(const MirrorBatchResult&) const = default;
    };
    /// The next batch for a device: conversations with a transcript, passing `filter` (never
    /// trashed ones), changed after `since`, by change time then id, and the deletions recorded
    /// after it. A batch stops at `maxConversations` or once its estimated size (512 bytes a
    /// conversation, 64 bytes and the text a line) reaches `maxBytes`; a conversation alone over
    /// the limit still goes. Deletions later than the last conversation of a cut batch wait for
    /// a later batch. Without `since` (a fresh copy) no deletions are gathered. Absent when
    /// there is nothing to send and `reset` is not set. Only reads.
    std::optional<MirrorBatchResult>
    mirrorBatch(std::string_view library, std::int64_t generation, std::int64_t seq, bool reset,
                const std::optional<MirrorCursor>& since, const SearchFilter& filter,
                std::int64_t scopeDays, std::optional<std::int64_t> aiDays,
                std::int64_t maxConversations, std::int64_t maxBytes);
    /// The conversation with its transcripts (by engine), their lines and per-engine minutes.
    MirrorConversation mirrorConversation(const Conversation& conversation, Date updatedAt);
    /// Switches the device's mirror and clears its scope key, so the next send starts a new
    /// generation (also when the mirror was on already).
    void setMirror(std::string_view deviceID, bool enabled);
    /// Records a batch as sent now. An unknown device changes nothing.
    void noteMirrorSent(std::string_view deviceID, std::int64_t generation, std::int64_t nextSeq,
                        const std::optional<MirrorCursor>& cursor, std::string_view scope);
    /// The device's stored cursor, to pass as `since`; absent before its first batch.
    static std::optional<MirrorCursor> mirrorCursor(const Device& device);

    // The recorder's side: applying batches to its own library, which becomes the copy.

    /// What the copy holds of the mirror.
    struct MirrorState {
        /// The library whose batches the copy holds; absent before the first applied batch.
        std::optional<std::string> library;
        /// Generation of the last applied batch; −1 when none.
        std::int64_t generation = -1;
        /// Day window of the last applied batch; 0 when none.
        std::int64_t scopeDays = 0;
        /// When the last batch was applied.
        std::optional<Date> receivedAt;
        /// Conversations in the recorder's library.
        std::int64_t conversations = 0;
        /// The highest serial number applied in `generation`; −1 when none is recorded.
        std::int64_t seq = -1;
        bool operator==(const MirrorState&) const = default;
    };
    MirrorState mirrorState();
    /// Applies one batch in one transaction and says what it did. A batch of an older
    /// generation, or a repeated reset batch after later batches of its generation were
    /// applied, is stale; a batch that is not a reset batch while the copy belongs to no
    /// library, another library or an older generation waits. A local copy changed later than
    /// the batch's wins. A conversation whose id the copy cannot hold is left out and named in
    /// the result's `refused`; the rest of the batch applies. On an error nothing changes,
    /// settings included, and the error is thrown.
    MirrorApplyResult applyMirror(const MirrorBatch& batch, Date now);
    /// Empties the copy (conversations, recordings, transcripts, lines, search rows) in one
    /// transaction; settings and chunks stay.
    void wipeConversations();
    /// True when the library is a copy bound to a library. False on a database error.
    bool isMirror();
    /// The AI-access day window the library passed on; absent when none, not above 0, or on a
    /// database error.
    std::optional<std::int64_t> mirrorAIDays();
    // </mirror>
};

}  // namespace quillmere
