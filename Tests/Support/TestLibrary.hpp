#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "QuillmereCore/Store/Store.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {

/// A `Store` on a fresh data root in a temporary folder, migrated to the current schema; the
/// folder goes away with the object.
///
///     TestLibrary library;
///     auto ids = library.addRecording();                // a recording with its conversation
///     auto r = library.newRecording();                  // or tweak one first
///     r.startedAt = Date(1'800'000'000);
///     library.store().insertRecording(r);
///
/// `store().clock` starts as a fixed clock (`fixedNow`) so that written times are predictable;
/// assign `&Date::now` or another function to change it.
class TestLibrary {
public:
    /// 2026-12-14 00:00:00 UTC.
    static constexpr Date fixedNow = Date(1'797'206'400);

    TestLibrary();
    TestLibrary(const TestLibrary&) = delete;
    TestLibrary& operator=(const TestLibrary&) = delete;

    Store& store() { return *store_; }
    /// The same store, for services that keep a shared one.
    const std::shared_ptr<Store>& shared() { return store_; }
    Database& db() { return store_->db; }
    const AppPaths& paths() const { return store_->paths; }
    const std::filesystem::path& root() const { return store_->paths.root; }

    /// A recording to insert that clashes with no other made by this object: its hash, name,
    /// audio path ("2026/12/14/rec-N.m4a") and seq carry a running number N (1, 2, …). Source
    /// "テスト", kind file, started an hour apart from `fixedNow` on, 60 seconds, format "m4a",
    /// retention keep, conversation kind conversation.
    Store::NewRecording newRecording();

    /// Inserts `newRecording()` (or the given one) and returns the new ids.
    Store::InsertedRecording addRecording();
    Store::InsertedRecording addRecording(const Store::NewRecording& recording);

private:
    TempDir dir_;
    std::shared_ptr<Store> store_;
    int counter_ = 0;
};

}  // namespace quillmere::testing
