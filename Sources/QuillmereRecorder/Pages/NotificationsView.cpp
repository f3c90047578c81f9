/*
 * Builds a page of switches, a choice list and labels once in the constructor, then keeps them in
 * step with the recorder model. A click or choice by the user copies the model's settings, changes
 * one value in the copy and hands the whole copy back. The way back is separate: four model
 * signals lead to refresh(), which writes the model's values into the controls and blocks the
 * signals of the switches and the list meanwhile. The controls must all exist before the
 * constructor's closing refresh(). Showing the page also makes the model read the notification
 * permission again.
 */
#include "QuillmereRecorder/Pages/NotificationsView.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "QuillmereRecorder/RecorderModel.hpp"
#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

/// The desktop's notification settings, as the model's settings links name them.
constexpr const char* notificationSettingsAnchor = "Notifications";

}  // namespace

// The list is built at the first call and then shared by reference. The constructor adds these
// entries to the combo box first, and refresh() counts on that: items from position choices.size()
// on are extras it may remove.
const std::vector<std::pair<std::int64_t, QString>>& NotificationsView::untakenChoices() {
    static const std::vector<std::pair<std::int64_t, QString>> choices{
        {30, "30分たったら"}, {60, "1時間たったら"}, {180, "3時間たったら"}, {720, "半日たったら"}};
    return choices;
}

QString NotificationsView::otherUntakenLabel(std::int64_t minutes) {
    return QString::number(minutes) + "分たったら";
}

// The missing service is checked first and wins over the permission: hasCenter false with allowed
// still gives the text for an unusable service. The unknown state leaves the switch and ends at
// the checking text below it.
QString NotificationsView::permissionLabel(bool hasCenter, Notifier::Permission permission) {
    if (!hasCenter)
        return "使えません（通知のサービスが見つかりません）";
    switch (permission) {
    case Notifier::Permission::unknown:
        break;
    case Notifier::Permission::allowed:
        // This desktop asks no permission: what counts is that the service answers.
        return "使えます（通知のサービスが答えています）";
    case Notifier::Permission::denied:
        return "デスクトップの設定で止められています";
    case Notifier::Permission::notDetermined:
        return "まだ聞いていません";
    }
    return "確かめています…";
}

NotificationsView::NotificationsView(RecorderContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
    RecorderModel& model = context_.model;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* form = new SettingsForm;
    column->addWidget(form);

    FormSection* alerts = form->addSection("知らせること");
    for (const WatchAlerts::Kind kind : allCases<WatchAlerts::Kind>()) {
        QCheckBox* box = switchBox(qs(label(kind)), false);
        box->setObjectName("alert." + qs(toRaw(kind)));
        alerts->addWidget(box);
        switches_[kind] = box;
        // The clicked signal comes from the user's action and not from setChecked(), so refresh()
        // can't send a value back to the model this way. The settings are read again at each
        // click, which keeps changes made elsewhere since the page was built.
        connect(box, &QCheckBox::clicked, this, [this, kind](bool on) {
            WatchSettings settings = context_.model.watchSettings();
            if (on)
                settings.enabled.insert(kind);
            else
                settings.enabled.erase(kind);
            context_.model.setWatchSettings(settings);
        });
        // The waiting-time row is made inside the loop so that it lands right below the switch of
        // this kind. refresh() uses untaken_ without a null check, so notConsumed has to be among
        // allCases().
        if (kind != WatchAlerts::Kind::notConsumed)
            continue;
        untaken_ = new QComboBox;
        untaken_->setObjectName("untakenMinutes");
        // Each item carries its minutes as a qlonglong, the type refresh() searches with. The
        // handler below reads the number from the item and not from a table by position: the
        // second entry stores 60, and an extra entry added by refresh() works the same way.
        for (const auto& [minutes, text] : untakenChoices())
            untaken_->addItem(text, QVariant::fromValue<qlonglong>(minutes));
        connect(untaken_, &QComboBox::activated, this, [this](int index) {
            WatchSettings settings = context_.model.watchSettings();
            settings.notConsumedMinutes = untaken_->itemData(index).toLongLong();
            context_.model.setWatchSettings(settings);
        });
        // Indented under its switch, whose setting it belongs to.
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(24, 0, 0, 0);
        line->setSpacing(8);
        line->addWidget(plainLabel("取り込まれないまま"));
        line->addWidget(untaken_);
        line->addStretch(1);
        alerts->addWidget(row);
    }
    alerts->setFooter(
        "同じことは、状態が変わったときに1回だけ、同じ種類は1時間に1回まで知らせます。"
        "戻ったら通知は消えます。メニューの ⚠︎ "
        "の表示はいつでも出ます");

    FormSection* presenting = form->addSection("発表中");
    quiet_ = switchBox("発表中は通知を出さない（終わってから1つにまとめて出す）", false);
    quiet_->setObjectName("quietWhilePresenting");
    presenting->addWidget(quiet_);
    connect(quiet_, &QCheckBox::clicked, this, [this](bool on) {
        WatchSettings settings = context_.model.watchSettings();
        settings.quietWhilePresenting = on;
        context_.model.setWatchSettings(settings);
    });
    presenting_ = plainLabel({});
    presenting_->setObjectName("presentingState");
    presenting->addRow("いまの様子", presenting_);
    presenting->setFooter(
        "画面をミラーリングしているとき、LibreOffice Impress "
        "のスライドショーを全画面で出しているときを発表中とみなします。画面の共有・"
        "収録中かはアプリからは分からないので、デスクトップの通知の設定に任せます");

    FormSection* desktop = form->addSection();
    permission_ = plainLabel({});
    permission_->setObjectName("permissionLabel");
    openSettings_ = new QPushButton("システムの設定を開く");
    openSettings_->setObjectName("openNotificationSettings");
    connect(openSettings_, &QPushButton::clicked, this, [this] {
        // openPrivacy may be unset in the environment; the click then does nothing.
        if (const auto& open = context_.model.environment().openPrivacy)
            open(notificationSettingsAnchor);
    });
    desktop->addRow("デスクトップの通知", hRow({permission_, openSettings_, nullptr}));
    test_ = new QPushButton("試しに通知を出す");
    test_->setObjectName("testNotification");
    connect(test_, &QPushButton::clicked, this, [this] { context_.model.testNotification(); });
    desktop->addWidget(hRow({test_, nullptr}));
    desktop->setFooter("通知が出ないときは、デスクトップの設定の「通知」で Quillmere Recorder "
                       "の通知がオンか確かめてください。音は鳴らしません");

    // The four signals can stand in one list because their member pointers have the same type.
    // refresh() isn't told which one fired and writes the whole page again.
    for (auto signal :
         {&RecorderModel::watchSettingsChanged, &RecorderModel::presentingChanged,
          &RecorderModel::holdingAlertsChanged, &RecorderModel::notificationPermissionChanged})
        connect(&model, signal, this, [this] { refresh(); });
    refresh();
}

void NotificationsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimized window is
    // restored. They are passed over, so a permission request is tied to the application itself
    // showing the page.
    if (!event->spontaneous())
        context_.model.refreshNotificationPermission(true);
}

void NotificationsView::refresh() {
    RecorderModel& model = context_.model;
    const WatchSettings& settings = model.watchSettings();
    for (const auto& [kind, box] : switches_) {
        const QSignalBlocker quietly(box);
        box->setChecked(settings.enabled.contains(kind));
    }

    {
        // A stored number that is none of the choices is shown as one more choice of its own,
        // so the setting is neither hidden nor changed by merely opening the page.
        const QSignalBlocker quietly(untaken_);
        const int choices = static_cast<int>(untakenChoices().size());
        // An entry added for an earlier stored value is dropped before the search. With 45 stored,
        // the four choices grow to five items and index is 4; after a change to 60 this loop cuts
        // the list back to four and findData() gives 1.
        while (untaken_->count() > choices)
            untaken_->removeItem(untaken_->count() - 1);
        int index = untaken_->findData(QVariant::fromValue<qlonglong>(settings.notConsumedMinutes));
        if (index < 0) {
            untaken_->addItem(otherUntakenLabel(settings.notConsumedMinutes),
                              QVariant::fromValue<qlonglong>(settings.notConsumedMinutes));
            index = untaken_->count() - 1;
        }
        untaken_->setCurrentIndex(index);
        untaken_->setEnabled(settings.enabled.contains(WatchAlerts::Kind::notConsumed));
    }

    {
        const QSignalBlocker quietly(quiet_);
        quiet_->setChecked(settings.quietWhilePresenting);
    }

    // Both branches set the colour as well as the text, since the label is reused and would
    // otherwise keep the colour of the previous state.
    if (const auto& reason = model.presenting()) {
        presenting_->setText(qs(reason->label()) + (model.holdingAlerts()
                                                        ? QString("（通知をためています）")
                                                        : QString()));
        setTextColor(*presenting_, palette().color(QPalette::WindowText));
    } else {
        presenting_->setText("発表中ではありません");
        setTextColor(*presenting_, secondaryColor());
    }

    const bool hasCenter = model.notifier().hasCenter();
    const Notifier::Permission permission = model.notificationPermission();
    permission_->setText(permissionLabel(hasCenter, permission));
    // The two buttons follow different facts: this one needs a denied permission, the test button
    // needs the service. A test can therefore be tried while the permission is denied or not yet
    // asked.
    openSettings_->setVisible(permission == Notifier::Permission::denied);
    test_->setEnabled(hasCenter);
}

}  // namespace quillmere
