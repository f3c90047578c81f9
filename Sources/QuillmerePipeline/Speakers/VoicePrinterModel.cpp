/*
 * Builds the trained voice model from the stored model data on the first call and hands out that
 * one instance afterwards. The reference stays valid until the program ends, and first calls from
 * several threads build it once.
 */
#include "QuillmerePipeline/Speakers/VoicePrinterModel.hpp"

#include "QuillmerePipeline/Speakers/ModelData.hpp"

namespace quillmere {

const VoicePrinterModel& VoicePrinterModel::trained() {
    static const VoicePrinterModel model = [] {
        // The values are matched by position, so their order must follow the struct's members.
        const auto& data = ModelData::voicePrinter();
        return VoicePrinterModel{static_cast<int>(data.count("components")),
                                 static_cast<int>(data.count("features")),
                                 data.values("weights"),
                                 data.values("means"),
                                 data.values("variances"),
                                 data.values("centre"),
                                 data.values("projection"),
                                 data.value("offset")};
    }();
    return model;
}

}  // namespace quillmere
