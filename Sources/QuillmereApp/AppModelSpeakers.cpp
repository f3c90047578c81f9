// Naming speakers: people, groups of unnamed voices, linking voices to people, the speaker
// models and voice samples.

#include "QuillmereApp/AppModel.hpp"

#include <algorithm>
#include <exception>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmereCore/Text/Text.hpp"

namespace quillmere {

namespace {

/// The outcome of store work done off the main thread: a count, or the failure's text.
struct Counted {
    // Absent means the work failed. Zero is a success that changed nothing, so test for presence
    // and not for a positive number.
    std::optional<std::int64_t> count;
    // Meant to be read only when count is absent.
    std::string error;
};

}  // namespace

// Reloads what the speaker views show. The counts and the people are read directly, while the
// voice groups come from a background step and arrive later. Each read fails on its own, falling
// back to empty or zero without stopping the others.
void AppModel::refreshSpeakers() {
    if (!store_)
        return;
    try {
        setPeople(store_->people());
    } catch (const std::exception&) {
        setPeople({});
    }
    try {
        setHiddenVoiceCount(store_->hiddenVoiceCount());
    } catch (const std::exception&) {
        setHiddenVoiceCount(0);
    }
    try {
        setSpeakersMissing(store_->countWithoutSpeakers());
    } catch (const std::exception&) {
        setSpeakersMissing(0);
    }
    setSpeakerModelInstalled(environment_.models.speakerModelsInstalled(store_->paths));
    setLoadingVoices(true);

    // Reloads may overlap; only the newest one's groups are shown, and the flag falls with it.
    auto generation = ++voiceGeneration_;
    auto store = store_;
    inBackground<std::vector<VoiceBundle>>(
        [store] {
            try {
                return store->unnamedVoiceBundles(voiceCandidates, voiceGroups);
            } catch (const std::exception&) {
                return std::vector<VoiceBundle>{};
            }
        },
        [generation](AppModel& self, std::vector<VoiceBundle> bundles) {
            // If refreshes 4 and 5 overlap, the result of 4 is dropped here and the loading flag
            // stays up until 5 delivers.
            if (generation != self.voiceGeneration_)
                return;
            self.setVoiceBundles(std::move(bundles));
            self.setLoadingVoices(false);
        });
}

// Gives the voices to a person, or takes their name away when personID is absent. An empty list
// does nothing, so no notice or reload follows.
void AppModel::assignVoices(const std::vector<std::int64_t>& speakerIDs,
                            std::optional<std::int64_t> personID) {
    if (!store_ || speakerIDs.empty() || refusesWrites())
        return;
    auto store = store_;
    // The ids are captured by value, because the caller's vector may be gone when the background
    // step runs.
    inBackground<Counted>(
        [store, speakerIDs, personID]() -> Counted {
            try {
                return {store->assignVoices(speakerIDs, personID), {}};
            } catch (const std::exception& error) {
                return {std::nullopt, errorText::of(error)};
            }
        },
        [personID](AppModel& self, Counted outcome) {
            if (!outcome.count) {
                self.notice("名前を付けられませんでした: " + outcome.error);
                return;
            }
            if (personID) {
                // The name is looked up once the work is done. registerPerson reloads people_
                // before it calls here, so a person created a moment ago is already in the list.
                std::string name;
                for (const auto& person : self.people_) {
                    if (person.id == *personID) {
                        name = person.name;
                        break;
                    }
                }
                self.notice("「" + name + "」を付けました（名前が変わった会話 " +
                            std::to_string(*outcome.count) + "件）");
            } else {
                self.notice("名前を外しました");
            }
            // Only a successful change gets this far; the open detail is told to redraw, and the
            // groups are read again without the voices just named.
            self.raiseDetailRevision();
            self.refreshSpeakers();
        });
}

// Creates the person at once and returns the id, while the voices are attached afterwards in the
// background. An id therefore says that the person exists, not that the voices already carry the
// name.
std::optional<std::int64_t> AppModel::registerPerson(const std::string& name, Date consentAt,
                                                     const std::optional<std::string>& note,
                                                     const std::vector<std::int64_t>& speakerIDs) {
    if (!store_ || refusesWrites())
        return std::nullopt;
    std::int64_t id = 0;
    try {
        id = store_->createPerson(name, consentAt, note, environment_.clock());
    } catch (const std::exception& error) {
        notice("人を登録できませんでした: " + errorText::of(error));
        return std::nullopt;
    }
    // The person is stored by now, so a failed reload only leaves the old list and does not undo
    // the registration.
    try {
        setPeople(store_->people());
    } catch (const std::exception&) {
    }
    assignVoices(speakerIDs, id);
    return id;
}

// A blank name or one equal to the stored name after trimming is not written: " A " for a person
// called "A" changes nothing.
void AppModel::renamePerson(const Person& person, const std::string& name) {
    auto trimmed = text::trim(name);
    if (!store_ || trimmed.empty() || trimmed == person.name || refusesWrites())
        return;
    auto store = store_;
    auto id = person.id;
    inBackground<bool>(
        [store, id, trimmed] {
            try {
                // The absent arguments stand for consent and note, which this call does not
                // supply.
                store->updatePerson(id, trimmed, std::nullopt, std::nullopt);
            } catch (const std::exception&) {
                // The reload shows the stored name.
            }
            // The value carries no meaning: success and failure lead to the same reload.
            return true;
        },
        [](AppModel& self, bool) {
            self.raiseDetailRevision();
            self.refreshSpeakers();
        });
}

// Writes the date on the calling thread. The people are read again even when the update fails, so
// a rejected edit gives way to the stored date.
void AppModel::setConsent(const Person& person, Date date) {
    if (store_ && !refusesWrites()) {
        try {
            store_->updatePerson(person.id, std::nullopt, date, std::nullopt);
        } catch (const std::exception&) {
        }
        try {
            setPeople(store_->people());
            return;
        } catch (const std::exception&) {
        }
    }
    // Views show the stored values again.
    emit peopleChanged();
}

// Works like setConsent, but first compares with the stored note, where an absent note counts as
// empty text; leaving an empty field empty writes nothing.
void AppModel::setNote(const Person& person, const std::string& note) {
    if (note == person.note.value_or(""))
        return;
    if (store_ && !refusesWrites()) {
        try {
            store_->updatePerson(person.id, std::nullopt, std::nullopt, note);
        } catch (const std::exception&) {
        }
        try {
            setPeople(store_->people());
            return;
        } catch (const std::exception&) {
        }
    }
    emit peopleChanged();
}

// The id and name are copied out of the reference before the background step, and the name is
// still needed for the notice once the person is deleted.
void AppModel::deletePerson(const Person& person) {
    if (!store_ || refusesWrites())
        return;
    auto store = store_;
    auto id = person.id;
    auto name = person.name;
    // An empty string stands for success, so the result needs no separate flag.
    inBackground<std::string>(
        [store, id]() -> std::string {
            try {
                store->deletePerson(id);
                return {};
            } catch (const std::exception& error) {
                return errorText::of(error);
            }
        },
        [name](AppModel& self, std::string error) {
            if (error.empty())
                self.notice("「" + name + "」と声紋を消しました");
            else
                self.notice("「" + name + "」を消せませんでした: " + error);
            // Runs after a failure too, so the views match the store either way.
            self.raiseDetailRevision();
            self.refreshSpeakers();
        });
}

// Asks the pipeline to queue speaker detection for conversations and reports how many it took;
// without a pipeline the count is zero.
void AppModel::backfillSpeakers() {
    if (refusesWrites())
        return;
    auto pipeline = pipeline_;
    inBackground<std::int64_t>(
        [pipeline]() -> std::int64_t {
            if (!pipeline)
                return 0;
            try {
                return pipeline->backfillSpeakers();
            } catch (const std::exception&) {
                return 0;
            }
        },
        [](AppModel& self, std::int64_t count) {
            self.notice(std::to_string(count) +
                        "件の会話で話者を聞き分けます（新しく取り込んだ会話を先に処理します）");
            self.loadJobs();
            self.refreshSpeakers();
        });
}

void AppModel::downloadSpeakerModels() {
    if (refusesWrites() || !pipeline_ || preparingSpeakerModels_)
        return;
    // Raised before the work starts, so a second press returns at the guard above. The completion
    // lowers it after success and failure alike; otherwise a failed download would block the next
    // try.
    setPreparingSpeakerModels(true);
    auto pipeline = pipeline_;
    inBackground<std::string>(
        [pipeline]() -> std::string {
            try {
                pipeline->prepareSpeakerModels();
                return {};
            } catch (const std::exception& error) {
                return errorText::of(error);
            }
        },
        [](AppModel& self, std::string error) {
            if (!error.empty())
                self.notice("話者の聞き分けのモデルをダウンロードできませんでした: " + error);
            self.setPreparingSpeakerModels(false);
            // Checks again whether the models are installed, which is how a finished download
            // reaches the views.
            self.refreshSpeakers();
        });
}

// Plays a short stretch of a voice, then pauses it with a timer instead of an end position.
void AppModel::playSample(std::int64_t conversationID, double from, double to) {
    // Each sample gets a new token, so the timer of an earlier sample cannot cut off a later one.
    auto token = UUID::random();
    setSampleToken(token);
    browser_->playAt(conversationID, from);
    // A stretch of 0.4 s is played for 1.5 s and one of 20 s for 6 s; an end before the start also
    // gives 1.5 s.
    auto length = std::clamp(to - from, 1.5, 6.0);
    auto rate = static_cast<double>(browser_->player().rate());
    std::weak_ptr<AppModel> weak = weak_from_this();
    // Audio length is turned into waiting time: 6 s at double speed waits 3 s. The floor of 0.5
    // keeps a rate of zero from dividing by zero.
    environment_.after(length / std::max(rate, 0.5), [weak, token, conversationID] {
        auto self = weak.lock();
        if (!self)
            return;
        auto& player = self->browser_->player();
        // Pauses only if this sample is still the current one, its conversation is loaded and it
        // is playing.
        if (self->sampleToken_ == token && player.conversationID() == conversationID &&
            player.isPlaying())
            player.pause();
    });
}

}  // namespace quillmere
