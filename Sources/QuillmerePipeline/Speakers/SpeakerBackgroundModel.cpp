/*
 * Supplies the three background models, each built from its embedded data on first use and then
 * shared by reference for the rest of the program, so callers need not copy or free it.
 */
#include "QuillmerePipeline/Speakers/SpeakerBackgroundModel.hpp"

#include "QuillmerePipeline/Speakers/ModelData.hpp"

namespace quillmere {

namespace {

// The values fill the struct by position, so their order must match its field order.
SpeakerBackgroundModel fromData(const ModelData& data) {
    return {data.count("components"), data.count("dimension"), data.values("weights"),
            data.values("means"), data.values("variances")};
}

}  // namespace

const SpeakerBackgroundModel& SpeakerBackgroundModel::builtIn() {
    static const SpeakerBackgroundModel model = fromData(ModelData::backgroundWide());
    return model;
}

const SpeakerBackgroundModel& SpeakerBackgroundModel::narrowband() {
    static const SpeakerBackgroundModel model = fromData(ModelData::backgroundNarrow());
    return model;
}

const SpeakerBackgroundModel& SpeakerBackgroundModel::lineband() {
    static const SpeakerBackgroundModel model = fromData(ModelData::backgroundLine());
    return model;
}

}  // namespace quillmere
