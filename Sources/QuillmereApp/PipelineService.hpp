#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmerePipeline/Pipeline/PipelineEvent.hpp"

namespace quillmere {

class Pipeline;
class Store;
class LanguageModel;

/// What the main application's model asks of the processing pipeline. Every call may come from
/// any thread; the ones that do real work block until it is done, so the model runs them off the
/// main thread.
class PipelineService {
public:
    virtual ~PipelineService() = default;

    /// The pipeline's event stream; the model is its only reader.
    virtual std::shared_ptr<PipelineEventStream> events() = 0;
    /// Wakes the run loop and returns at once.
    virtual void kick() = 0;
    /// Queues the finished recordings lacking a transcript of `engine`; returns how many.
    virtual std::int64_t backfill(const std::string& engine) = 0;
    /// Queues the finished recordings lacking speaker identification; returns how many.
    virtual std::int64_t backfillSpeakers() = 0;
    /// Sends the conversation back to transcription.
    virtual void retranscribe(std::int64_t conversationID) = 0;
    /// Writes minutes for every engine that has a transcript of the conversation.
    virtual void makeMinutes(std::int64_t conversationID,
                             const std::function<void(double)>& progress) = 0;
    /// Downloads (when needed) and loads the speaker models.
    virtual void prepareSpeakerModels() = 0;
    /// Absent when minutes can be made now; otherwise the sentence saying why not.
    virtual std::optional<std::string> minutesUnavailableReason() = 0;
};

/// The real pipeline behind `PipelineService`.
class PipelineAdapter : public PipelineService {
public:
    explicit PipelineAdapter(std::shared_ptr<Store> store);
    ~PipelineAdapter() override;

    std::shared_ptr<PipelineEventStream> events() override;
    void kick() override;
    std::int64_t backfill(const std::string& engine) override;
    std::int64_t backfillSpeakers() override;
    void retranscribe(std::int64_t conversationID) override;
    void makeMinutes(std::int64_t conversationID,
                     const std::function<void(double)>& progress) override;
    void prepareSpeakerModels() override;
    std::optional<std::string> minutesUnavailableReason() override;

private:
    std::shared_ptr<LanguageModel> languageModel_;
    /// Where the model server's address is written, named where the summary cannot be made.
    std::filesystem::path languageModelFile_;
    std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace quillmere
