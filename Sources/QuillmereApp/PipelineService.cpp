/*
 * Forwards the `PipelineService` calls to one `Pipeline` built over the given store. Whether
 * minutes can be made is answered here instead, from the shared language model and the path of its
 * settings file, without going through the pipeline.
 */
#include "QuillmereApp/PipelineService.hpp"

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Language/LocalLanguageModel.hpp"
#include "QuillmerePipeline/Language/OnDeviceSummarizer.hpp"
#include "QuillmerePipeline/Pipeline/Pipeline.hpp"

namespace quillmere {

// The initialisers read the store's paths while `store` is still valid; the body moves it into the
// pipeline last, so nothing after that move may use it.
PipelineAdapter::PipelineAdapter(std::shared_ptr<Store> store)
    : languageModel_(std::make_shared<LocalLanguageModel>(store->paths)),
      languageModelFile_(LocalLanguageModel::Settings::file(store->paths)) {
    // One language model for the pipeline's summaries and for the availability the browser shows,
    // so that both report the same thing.
    Pipeline::Services services;
    services.languageModel = languageModel_;
    pipeline_ = std::make_unique<Pipeline>(std::move(store), std::move(services));
}

// Defined here because the header only forward-declares `Pipeline`, and deleting it through the
// `unique_ptr` needs the complete type.
PipelineAdapter::~PipelineAdapter() = default;

std::shared_ptr<PipelineEventStream> PipelineAdapter::events() { return pipeline_->events(); }
void PipelineAdapter::kick() { pipeline_->kick(); }
std::int64_t PipelineAdapter::backfill(const std::string& engine) {
    return pipeline_->backfill(engine);
}
std::int64_t PipelineAdapter::backfillSpeakers() { return pipeline_->backfillSpeakers(); }
void PipelineAdapter::retranscribe(std::int64_t conversationID) {
    pipeline_->retranscribe(conversationID);
}
void PipelineAdapter::makeMinutes(std::int64_t conversationID,
                                  const std::function<void(double)>& progress) {
    pipeline_->makeMinutes(conversationID, std::nullopt, progress);
}
void PipelineAdapter::prepareSpeakerModels() { pipeline_->prepareSpeakerModels(); }

std::optional<std::string> PipelineAdapter::minutesUnavailableReason() {
    auto availability = OnDeviceSummarizer::availability(*languageModel_, languageModelFile_);
    if (availability.available)
        return std::nullopt;
    return availability.reason;
}

}  // namespace quillmere
