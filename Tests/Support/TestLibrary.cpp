/*
 * Builds a store in its own temporary folder and numbers the recordings it makes. Each
 * newRecording() advances the counter, even if the result is never inserted.
 */
#include "Support/TestLibrary.hpp"

namespace quillmere::testing {

TestLibrary::TestLibrary()
    : dir_("quillmere-library"), store_(std::make_shared<Store>(AppPaths(dir_.path()))) {
    store_->clock = [] { return fixedNow; };
}

Store::NewRecording TestLibrary::newRecording() {
    const int n = ++counter_;
    const std::string tag = std::to_string(n);
    Store::NewRecording r;
    r.source = "テスト";
    r.sourceKind = SourceKind::file;
    r.originalName = "rec-" + tag + ".m4a";
    // The first recording starts at `fixedNow` itself, the third 7200 seconds later.
    r.startedAt = fixedNow.adding(3600.0 * (n - 1));
    r.seq = n;
    r.duration = 60;
    r.audioPath = "2026/12/14/rec-" + tag + ".m4a";
    r.audioFormat = "m4a";
    r.sha256 = "sha-" + tag;
    r.retention = Retention::keep;
    r.kind = ConversationKind::conversation;
    return r;
}

Store::InsertedRecording TestLibrary::addRecording() { return addRecording(newRecording()); }

Store::InsertedRecording TestLibrary::addRecording(const Store::NewRecording& recording) {
    // A recording passed in goes to the store as it is and leaves the counter alone.
    return store_->insertRecording(recording);
}

}  // namespace quillmere::testing
