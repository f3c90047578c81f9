/*
 * Builds its widgets once and afterwards only updates them. A control's handler compares the new
 * value with the model's settings, edits them and saves; the model's settingsChanged signal runs
 * showSettings(), which copies the settings back into the widgets and shows or hides the rows that
 * depend on the retention choice. The comparisons on both sides keep a shown value from being
 * saved again. The library path is read at construction, while the button beside it asks the model
 * for the store at each press.
 */
#include "QuillmereApp/Settings/RetentionSettingsPage.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/Settings/SystemChecks.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

/// A label that shows a path on one line, shortened in the middle when it does not fit.
class PathLabel : public QLabel {
public:
    // Plain text format keeps a path with characters such as "<b>" from being read as markup. The
    // explicit minimum width replaces the one QLabel derives from its text, so a long path does
    // not force the window wide and resizeEvent() gets the chance to shorten it.
    explicit PathLabel(const QString& path) : full_(path) {
        setTextFormat(Qt::PlainText);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        setToolTip(plainToolTip(path));
        setMinimumWidth(80);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        QLabel::setText(path);
    }
    // Use this rather than text(), which may hold the shortened form.
    const QString& fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        // Shortens from full_, not from the text now shown, so widening the label brings the
        // dropped characters back.
        QLabel::setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
        QLabel::resizeEvent(event);
    }

private:
    QString full_;
};

}  // namespace

RetentionSettingsPage::RetentionSettingsPage(AppModel& model, QWidget* parent)
    : RetentionSettingsPage(model, SettingsServices(), parent) {}

RetentionSettingsPage::RetentionSettingsPage(AppModel& model, SettingsServices services,
                                             QWidget* parent)
    : QWidget(parent), model_(model), services_(services.completed(model)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* form = new SettingsForm;
    column->addWidget(form);
    FormSection* section = form->addSection();

    auto* group = new QButtonGroup(this);
    auto* options = new QWidget;
    auto* optionColumn = new QVBoxLayout(options);
    optionColumn->setContentsMargins(0, 0, 0, 0);
    // Each retention gets a button and an entry in choices_. choice() looks up with at(), which
    // throws for a value without an entry.
    for (Retention retention : allCases<Retention>()) {
        auto* button = new QRadioButton(qs(label(retention)));
        button->setObjectName(qs(toRaw(retention)));
        group->addButton(button);
        optionColumn->addWidget(button);
        choices_[retention] = button;
        // Pressing the button that is already chosen emits `clicked` too; the comparison keeps
        // that from saving again.
        connect(button, &QRadioButton::clicked, this, [this, retention] {
            if (model_.settings().retention == retention)
                return;
            model_.editSettings([&](AppSettings& s) { s.retention = retention; });
            model_.saveSettings();
        });
    }
    section->addRow("取り込んだ音声", options, true);

    days_ = new QSpinBox;
    days_->setObjectName("expireDays");
    // The arrows move by 30 and stop at the limits: 1 goes to 31, and 3640 goes to 3650. Setting
    // the range lifts the box's initial 0 to 1, which saves nothing because the handler is
    // connected further down.
    days_->setRange(minimumDays, maximumDays);
    days_->setSingleStep(dayStep);
    days_->setSuffix("日たったら捨てる");
    // Typing 365 reports one change when the entry is finished, instead of saving 3, 36 and 365 in
    // turn.
    days_->setKeyboardTracking(false);
    section->addWidget(hRow({days_, nullptr}));
    // valueChanged also fires for setValue(), unlike the `clicked` of the other controls. This is
    // why showSettings() blocks the box's signals.
    connect(days_, &QSpinBox::valueChanged, this, [this](int value) {
        if (model_.settings().expireDays == value)
            return;
        model_.editSettings([&](AppSettings& s) { s.expireDays = value; });
        model_.saveSettings();
    });

    warningRow_ = symbolLabel("exclamationmark.triangle",
                              "音声を捨てると、その会話は再生できなくなり、別のエンジンで文字起こし"
                              "をやり直すこともできません。文字・要約・検索はそのまま使えます",
                              warningColor(), true);
    warningRow_->setObjectName("discardWarning");
    // warningRow_ is what gets hidden; warning_ is the text label inside it, found by object name.
    // If symbolLabel() named that label differently, this would be null.
    warning_ = warningRow_->findChild<QLabel*>("symbolText");
    section->addWidget(warningRow_);
    section->addWidget(captionText("この設定は、これから取り込む音声に効きます"));

    // The false is a placeholder: showSettings() at the end of the constructor sets the stored
    // value.
    keepOriginal_ = switchBox("取り込んだ元のファイルをそのまま残す（Opus に変換しない）", false);
    keepOriginal_->setObjectName("keepOriginal");
    section->addWidget(keepOriginal_);
    connect(keepOriginal_, &QCheckBox::clicked, this, [this](bool on) {
        if (model_.settings().keepOriginal == on)
            return;
        model_.editSettings([&](AppSettings& s) { s.keepOriginal = on; });
        model_.saveSettings();
    });
    section->addWidget(captionText(
        "残さない場合は Opus（約13MB/時）に変換して保管します。1日8時間なら年に約40GBです"));

    // Without an open store the path is empty, and a press of the button returns early.
    const auto& store = model_.store();
    const QString root = store ? QString::fromStdString(store->paths.root.string()) : QString();
    auto* path = new PathLabel(root);
    path->setObjectName("libraryPath");
    reveal_ = new QPushButton("ファイルマネージャで表示");
    reveal_->setObjectName("reveal");
    section->addRow("保存場所", hRow({path, reveal_}));
    // Where no file manager takes the folder, the button says so and gives the place to go to
    // by hand, instead of doing nothing.
    revealFailure_ = captionText(QString());
    revealFailure_->setObjectName("revealFailure");
    revealFailure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    revealFailure_->setWordWrap(true);
    revealFailure_->hide();
    section->addWidget(revealFailure_);
    connect(reveal_, &QPushButton::clicked, this, [this] {
        const auto& opened = model_.store();
        if (!opened)
            return;
        const bool shown = services_.reveal(opened->paths.root);
        // Success clears the text as well, so an earlier failure does not linger.
        revealFailure_->setText(
            shown ? QString()
                  : "フォルダを開けるファイルマネージャが見つかりませんでした。場所: " +
                        QString::fromStdString(opened->paths.root.string()));
        revealFailure_->setVisible(!shown);
    });

    checks_ = new SystemChecksSection(services_);
    form->addWidget(checks_);

    // The first showSettings() is called directly, since the signal tells only of later changes.
    connect(&model_, &AppModel::settingsChanged, this, [this] { showSettings(); });
    showSettings();
}

void RetentionSettingsPage::showSettings() {
    const AppSettings& settings = model_.settings();
    for (auto& [retention, button] : choices_) {
        // The group is exclusive, so Qt ignores unchecking its checked button. If the old choice
        // comes first in the map, its setChecked(false) does nothing, and checking the new one
        // later in the loop clears it.
        if (button->isChecked() != (retention == settings.retention))
            button->setChecked(retention == settings.retention);
    }
    if (days_->value() != settings.expireDays) {
        // Showing a stored value is not a change of the user's.
        QSignalBlocker blocker(days_);
        // The box clamps to its range: a stored 5000 shows as 3650, and with signals blocked the
        // stored number stays as it is.
        days_->setValue(static_cast<int>(settings.expireDays));
    }
    // Hides the row around the box, so the box must keep a row of its own. Placed straight in the
    // section, it would hide its larger parent instead.
    days_->parentWidget()->setVisible(settings.retention == Retention::expire);
    // `expire` shows both the days and this warning; `keep` shows neither.
    warningRow_->setVisible(settings.retention != Retention::keep);
    if (keepOriginal_->isChecked() != settings.keepOriginal)
        keepOriginal_->setChecked(settings.keepOriginal);
}

}  // namespace quillmere
