// File sending: the send-files page's action and the device name stamped on sent files.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmereRecorder/FileSending.hpp"
#include "QuillmereRecorder/RecorderModel.hpp"

namespace quillmere {

namespace {

/// The newest jobs the send-files page shows.
constexpr std::size_t keptJobs = 50;

}  // namespace

// Lists the files as jobs, then works through them with a step that goes from the main thread to
// the background and back, once per file. The method returns before the files are queued; the
// closing notice comes from the last step.
void RecorderModel::sendFiles(const std::vector<std::filesystem::path>& locations) {
    // The files go into the sender's outbox, so without a sender there is nowhere to put them.
    if (!sender_)
        return;
    const auto files = FileSending::expand(locations);
    if (files.empty()) {
        setNotice("音声ファイルが見つかりません（m4a・mp3・wav・flac・Ogg など）");
        return;
    }

    // Shared by all steps of one call. The background part reads files, device, outbox and work,
    // which are fixed before the first step; next and succeeded change only in the step itself and
    // in the part posted to the main thread.
    struct Batch {
        std::vector<std::filesystem::path> files;
        std::vector<std::string> ids;
        std::string device;
        std::shared_ptr<ChunkOutbox> outbox;
        std::filesystem::path work;
        std::size_t next = 0;
        std::size_t succeeded = 0;
    };
    auto batch = std::make_shared<Batch>();
    batch->files = files;
    batch->device = text::trim(fileDevice_);
    // A shared pointer, so the outbox stays alive for a file still being converted when the model
    // goes away.
    batch->outbox = sender_->outbox;
    batch->work = paths_.root / "tmp";

    // The batch's jobs stand in front of the older ones, its last file first.
    std::vector<FileJob> jobs;
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        FileJob job;
        job.id = text::lowercased(UUID::random().string());
        job.name = file->filename().string();
        job.state = FileJob::Kind::preparing;
        jobs.push_back(std::move(job));
    }
    // Reversed a second time: files a, b, c give jobs c, b, a and ids a, b, c, so ids[i] belongs
    // to files[i]. This has to happen before the older jobs are appended.
    for (auto job = jobs.rbegin(); job != jobs.rend(); ++job)
        batch->ids.push_back(job->id);
    jobs.insert(jobs.end(), fileJobs_.begin(), fileJobs_.end());
    // Cuts rows from the end, the oldest first. A batch of 60 loses the rows of its first ten
    // files, yet those files are still sent: the steps go by files and ids, and a missing row is
    // just not updated.
    if (jobs.size() > keptJobs)
        jobs.resize(keptJobs);
    setFileJobs(std::move(jobs));
    // Counts batches, not files: up once here and down once when the last file is done, as several
    // batches can overlap.
    ++fileJobsRunning_;

    // One file at a time: converting and copying run off the main thread, the job's state and
    // the send cycle it asks for on it.
    const std::weak_ptr<RecorderModel> weak = weak_from_this();
    const std::shared_ptr<MainExecutor> main = environment_.main;
    auto step = std::make_shared<std::function<void()>>();
    *step = [weak, main, batch, step] {
        auto self = weak.lock();
        if (!self) {
            *step = nullptr;  // the model is gone: end the batch and the cycle of references
            return;
        }
        // All files have been tried. With three files and two successes, failed is 1 and the mixed
        // notice is shown.
        if (batch->next == batch->files.size()) {
            const std::size_t failed = batch->files.size() - batch->succeeded;
            // A batch in which nothing went is not told as sent ("0件を入れました").
            if (failed == 0)
                self->setNotice(std::to_string(batch->succeeded) + "件を送り待ちに入れました");
            else if (batch->succeeded == 0)
                self->setNotice(std::to_string(failed) + "件は送り待ちに入れられませんでした");
            else
                self->setNotice(std::to_string(batch->succeeded) + "件を送り待ちに入れました。" +
                                std::to_string(failed) + "件は入れられませんでした");
            --self->fileJobsRunning_;
            *step = nullptr;
            return;
        }
        // Taken by value before the work leaves this thread, so the posted result still refers to
        // its own file.
        const std::size_t index = batch->next++;
        self->environment_.background([weak, main, batch, step, index] {
            std::optional<std::string> error;
            // A file that fails becomes an error text for its row, and the batch goes on with the
            // next file.
            try {
                FileSending::enqueue(batch->files[index], batch->device, *batch->outbox,
                                     batch->work);
            } catch (const std::exception& e) {
                error = errorText::of(e);
            }
            main->post([weak, batch, step, index, error] {
                auto self = weak.lock();
                if (!self) {
                    *step = nullptr;
                    return;
                }
                if (!error)
                    ++batch->succeeded;
                // Starts from the list as it is now, since another batch may have added rows
                // during the conversion, and finds the row by id because its position may have
                // moved.
                std::vector<FileJob> jobs = self->fileJobs_;
                for (auto& job : jobs)
                    if (job.id == batch->ids[index]) {
                        job.state = error ? FileJob::Kind::failed : FileJob::Kind::queued;
                        job.error = error.value_or("");
                    }
                self->setFileJobs(std::move(jobs));
                // Asks for a cycle after each file, so the first can leave while later ones are
                // still being converted.
                self->kick();
                (*step)();
            });
        });
    };
    (*step)();
}

// A duplicate gets its own wording; any other outcome shows the library's reason, or a general one
// if none came.
std::string RecorderModel::notTakenText(const BoxHTTP::NotTaken& file) {
    if (file.outcome == BoxHTTP::NotTaken::Outcome::duplicate)
        return "Quillmere にはもう同じ録音があります: " + file.name;
    return "Quillmere が受け取れませんでした（" + file.reason.value_or("音声として読めません") +
           "）: " + file.name;
}

// Called after each cycle with the library's list, which can hold the same files again. Envelopes
// already told are skipped, so each remembered file is announced once.
void RecorderModel::noticeNotTaken(const std::vector<BoxHTTP::NotTaken>& files) {
    std::vector<std::string> told;
    // The library lists the newest first; they are told in the order they happened.
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        if (std::find(notTakenSeen_.begin(), notTakenSeen_.end(), file->envelope) !=
            notTakenSeen_.end())
            continue;
        // Recorded inside the loop, so an envelope listed twice in one answer is told once too.
        notTakenSeen_.push_back(file->envelope);
        told.push_back(notTakenText(*file));
    }
    if (told.empty())
        return;
    // Forgets from the front, where the envelopes told longest ago stand.
    if (notTakenSeen_.size() > notTakenRemembered)
        notTakenSeen_.erase(notTakenSeen_.begin(),
                            notTakenSeen_.end() - static_cast<std::ptrdiff_t>(notTakenRemembered));
    // Reached only when something new was told, so an unchanged list causes no write.
    putSetting(notTakenSeenKey, Json(notTakenSeen_).dump());
    std::string notice;
    for (const auto& line : told)
        notice += (notice.empty() ? "" : "\n") + line;
    setNotice(notice);
}

// The name is kept as typed and trimmed only when sendFiles uses it. Without a sender it changes
// in memory but isn't stored.
void RecorderModel::setFileDevice(const std::string& name) {
    setFileDeviceValue(name);
    if (!sender_)
        return;
    putSetting(fileDeviceKey, name.empty() ? std::nullopt : std::optional<std::string>(name));
}

}  // namespace quillmere
