#pragma once

#include <QWidget>

#include <map>
#include <optional>
#include <vector>

#include "QuillmereApp/Views/NameVoicesSheet.hpp"
#include "QuillmereCore/Speakers/SpeakerRecords.hpp"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace quillmere {

class AppModel;
class FormSection;
class PersonRow;
class SymbolLabel;
class VoiceBundleRow;

/// The speakers page of the settings window: speaker identification and its models, the named
/// people, the groups of unnamed similar voices to listen to and name, and the consent rule.
/// It keeps no state but the open naming request; everything shown follows the model's change
/// signals, and every control calls one of the model's speaker actions (hiding and showing
/// voices go to the store directly).
class SpeakersSettingsPage : public QWidget {
    Q_OBJECT

public:
    explicit SpeakersSettingsPage(AppModel& model, QWidget* parent = nullptr);

    /// The naming request whose sheet is open.
    const std::optional<NamingTarget>& naming() const { return naming_.naming(); }
    NameVoicesSheet* sheet() const { return naming_.sheet(); }

    // Parts, for tests.
    QCheckBox* enabledSwitch() const { return enabled_; }
    QProgressBar* modelProgress() const { return modelProgress_; }
    SymbolLabel* modelInstalledLabel() const { return modelInstalled_; }
    QPushButton* downloadButton() const { return download_; }
    QPushButton* backfillButton() const { return backfill_; }
    QLabel* noPeopleText() const { return noPeople_; }
    const std::vector<PersonRow*>& personRows() const { return personRows_; }
    QPushButton* reloadButton() const { return reload_; }
    QProgressBar* voicesProgress() const { return voicesProgress_; }
    QLabel* noVoicesText() const { return noVoices_; }
    const std::vector<VoiceBundleRow*>& bundleRows() const { return bundleRows_; }
    QPushButton* unhideButton() const { return unhide_; }
    /// The form, as tall as its content (the page scrolls it).
    QWidget* form() const { return form_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildFirstSection(QVBoxLayout* column);
    void buildPeopleSection(QVBoxLayout* column);
    void buildVoicesSection(QVBoxLayout* column);
    void updateFirst();
    void updatePeople();
    void updateVoices();
    void name(const VoiceBundle& bundle, int index);

    AppModel& model_;
    NamingSheetSlot naming_;

    QWidget* form_;
    QCheckBox* enabled_;
    QProgressBar* modelProgress_;
    SymbolLabel* modelInstalled_;
    QPushButton* download_;
    QPushButton* backfill_;
    QLabel* noPeople_;
    QVBoxLayout* peopleRows_;
    std::vector<PersonRow*> personRows_;
    QPushButton* reload_;
    QProgressBar* voicesProgress_;
    QLabel* noVoices_;
    QVBoxLayout* voiceRows_;
    std::vector<VoiceBundleRow*> bundleRows_;
    QPushButton* unhide_;
};

}  // namespace quillmere
