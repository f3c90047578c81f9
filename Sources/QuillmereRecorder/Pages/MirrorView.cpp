/*
 * Shows what the library has mirrored to this computer, what this computer may do with it, and the
 * commands that connect AI tools. The form is thrown away and built again from the model whenever
 * the status changes, so the widgets hold no state of their own. While the view is visible a
 * repeating task asks the model to refresh; a counter raised at each show and hide ends the tasks
 * of earlier showings.
 */
#include "QuillmereRecorder/Pages/MirrorView.hpp"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/CopyRow.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

QColor failureColor() { return QColor(0xD7, 0x26, 0x1E); }

// The object name lets a row be found by a fixed name, whatever its text is.
QLabel* valueLabel(const std::string& text, const char* name) {
    QLabel* label = plainLabel(qs(text));
    label->setObjectName(name);
    return label;
}

QLabel* captionLine(const std::string& text, const char* name, bool failure) {
    // A failure starts from the plain label because it gets its own red below; other captions keep
    // the secondary look.
    QLabel* label = failure ? plainLabel(qs(text), TextStyle::caption)
                            : secondaryLabel(qs(text), TextStyle::caption);
    if (failure)
        setTextColor(*label, failureColor());
    label->setObjectName(name);
    label->setWordWrap(true);
    return label;
}

}  // namespace

std::string MirrorView::scopeLabel(const std::optional<Store::MirrorState>& mirror) {
    // A mirror state without a library is treated like no mirror at all, so its day count is not
    // shown.
    if (!mirror || !mirror->library)
        return "—";
    // Zero days stands for no limit, so it must be caught before the text with a number is built;
    // 7 would give "直近7日".
    if (mirror->scopeDays == 0)
        return "全部";
    return "直近" + std::to_string(mirror->scopeDays) + "日";
}

// Audio and edit rights are looked at only when the mirror right is there. Mirror with edit but no
// audio reads "会話を見る・手を入れる"; with no mirror right known, the text names the library as not yet
// asked.
std::string MirrorView::accessLabel(const std::optional<Sender::Status>& status,
                                    const std::string& libraryName) {
    if (status && status->access && status->access->mirror) {
        std::string label = "会話を見る";
        if (status->access->audio)
            label += "・音声を聞く";
        if (status->access->edit)
            label += "・手を入れる";
        return label;
    }
    return "会話を見る（" + libraryName + " に確かめていません）";
}

MirrorView::MirrorView(RecorderContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // Created without a parent; adding it to the layout makes this view its owner.
    form_ = new SettingsForm;
    column->addWidget(form_);
    // Passing `this` as the context makes Qt drop the connection with the view, so no rebuild runs
    // on a destroyed one.
    connect(&context_.model, &RecorderModel::statusChanged, this, [this] { rebuild(); });
    // Fills the form at once, as the signal comes only with a later change.
    rebuild();
}

MirrorView::~MirrorView() = default;

void MirrorView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each showing gets a number of its own. Shown, hidden and shown again, the counter goes 1, 2,
    // 3, and a task left over from showing 1 finds 3 and stops, so two loops never run side by
    // side.
    refreshLoop(++shown_);
}

void MirrorView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Raising the counter disarms a refresh that is already on its way to the main thread, which
    // letting go of the handle alone might not do.
    ++shown_;
    nextRefresh_.reset();
}

// Refreshes now, then schedules itself with the same number, so the chain goes on until a show or
// hide changes the counter.
void MirrorView::refreshLoop(std::uint64_t generation) {
    if (generation != shown_)
        return;
    RecorderModel& model = context_.model;
    model.refresh();
    // The scheduled task can outlive the view; a QPointer turns null when its widget is destroyed,
    // which a plain `this` would not.
    QPointer<MirrorView> self(this);
    nextRefresh_ = model.environment().bootClock->after(refreshInterval, model.environment().main,
                                                        [self, generation] {
                                                            if (self)
                                                                self->refreshLoop(generation);
                                                        });
}

// Reads the model anew and builds both sections from the top. Pointers to rows from an earlier
// build must not be kept, since `clear` comes first.
void MirrorView::rebuild() {
    form_->clear();
    RecorderModel& model = context_.model;
    const auto& status = model.status();
    // Without a status this is empty, and the rows below still appear with placeholders: "0件",
    // "まだ" and "—".
    const std::optional<Store::MirrorState> mirror =
        status ? status->mirror : std::optional<Store::MirrorState>();
    const std::string library = model.libraryName();

    FormSection* received =
        form_->addSection(qs(library + " の会話（このコンピュータに届いた分）"));
    received->setObjectName("mirrorSection");
    received->addRow("会話", valueLabel(std::to_string(mirror ? mirror->conversations : 0) + "件",
                                        "conversations"));
    received->addRow("最後に受け取った", valueLabel(mirror && mirror->receivedAt
                                                        ? Formatters::dateTime(*mirror->receivedAt)
                                                        : std::string("まだ"),
                                                    "receivedAt"));
    received->addRow("届く会話の期間", valueLabel(scopeLabel(mirror), "scope"));
    received->addRow("このコンピュータでできること",
                     valueLabel(accessLabel(status, library), "access"));
    // The lines from here to the button appear only when there is something to tell; a count of
    // zero adds no row.
    if (status && status->pendingCommands >= 1)
        received->addWidget(captionLine(library + " にまだ届けていない頼みごと " +
                                            std::to_string(status->pendingCommands) +
                                            "件（つながったら送ります）",
                                        "pendingCommands", false));
    if (status && status->commandError)
        received->addWidget(captionLine(*status->commandError, "commandError", true));

    auto* open = new QPushButton("会話を開く…");
    open->setObjectName("openConversations");
    open->setToolTip("届いた会話を一覧・検索して読む（Quillmere と同じ画面）");
    connect(open, &QPushButton::clicked, this, [this] {
        // Both callbacks are optional and checked one by one, because calling an empty
        // `std::function` throws. The window is opened first, then the application is brought
        // forward.
        if (context_.openWindow)
            context_.openWindow("conversations");
        if (context_.activate)
            context_.activate();
    });
    received->addWidget(hRow({open, nullptr}));

    if (status) {
        const auto& report = status->mirrorReport;
        // Waiting and downloading conversations are told as one number: 2 waiting and 1
        // downloading read "3件".
        if (const std::int64_t coming = report.waiting + report.downloading; coming >= 1)
            received->addWidget(captionLine("届きかけの会話 " + std::to_string(coming) +
                                                "件（クラウドから落ちてくるのを待っています）",
                                            "onTheWay", false));
        // One line for each failed item, so that several failures stay apart.
        for (const auto& failed : report.failed)
            received->addWidget(captionLine("開けない会話のデータ: " + failed, "failedData", true));
    }
    received->setFooter(qs(
        library +
        " の設定「ほかの機器」で、このコンピュータの「会話を見られる」をオンにすると、会話の文字・"
        "要約・議事録・題名がこのコンピュータに届きます。「音声も聞ける」「手を入れられる」もオンに"
        "すると、「会話」の窓で再生したり、議事録を作る・題名を変える・ゴミ箱に入れるを " +
        library + " に頼めます。届く期間と録音元は " + library + " の設定「AI 連携」で決まります"));

    // Built whether or not there is a status, as the commands come from the model directly.
    FormSection* tools = form_->addSection("AI 連携（MCP）");
    tools->setObjectName("mcpSection");
    for (const auto& entry : model.mcpCommands()) {
        // The command is copied into the callback, because `entry` ends with its loop pass while
        // the row can be clicked much later.
        tools->addWidget(copyRow(qs(entry.app), qs(entry.command), [this, text = entry.command] {
            copyPlainText(text);
            context_.model.setNotice(
                std::string("コマンドをコピーしました。ターミナルに貼り付けて実行してください"));
        }));
    }
    tools->setFooter(
        "Claude Code と Codex はターミナルに貼り付けて実行すると、その AI からこのコンピュータに届"
        "いた会話を検索できます（Codex は ChatGPT のプランで使えます）。Claude Desktop などは、設定"
        "ファイル（JSON）の mcpServers に貼り付けます。ほかの AI のアプリにも、同じコマンド（"
        "quillmere mcp）と環境変数 QUILLMERE_HOME を登録すれば使えます。ChatGPT のアプリ（チャッ"
        "ト）にはつながりません。この版にはその道具（quillmere mcp）は入っていません。コマンドは、"
        "道具をそのパスに置いたときに動きます");
}

}  // namespace quillmere
