/*
 * Draws the whole form from the model's settings, its conversation sources and the access log, and
 * draws it anew whenever the settings or the sources change. The controls never hold state of
 * their own: a click edits the settings in the model and saves them, and the next rebuild shows
 * the result. The log is read once, before the first build, so later rebuilds show the same
 * entries.
 */
#include "QuillmereApp/Settings/AISettingsPage.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmereCore/Text/ShellQuote.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/CopyRow.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

// For a tool at /opt/q/quillmere the JSON text is `"quillmere":
// {"command":"/opt/q/quillmere","args":["mcp"]}`: one member to put inside an existing object, not
// a document by itself. The shell texts take the quoted path, while the JSON takes the raw one,
// since the serializer does its own escaping.
std::vector<AISettingsPage::CopyText> AISettingsPage::copyTexts(const std::filesystem::path& tool) {
    const std::string path = tool.string();
    const std::string quoted = shellQuoted(path);
    // Key order as clients document it: the command first.
    nlohmann::ordered_json server;
    server["command"] = path;
    server["args"] = nlohmann::ordered_json::array({"mcp"});
    // Compact output on one line, with non-ASCII characters left readable. A path may hold bytes
    // that are not valid UTF-8; with `replace` they become the replacement character, where the
    // default handler would throw and the page could not be built.
    const auto dump = [](const nlohmann::ordered_json& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    const std::string member = dump(nlohmann::ordered_json("quillmere")) + ": " + dump(server);
    return {
        {"Claude Code", "claude mcp add quillmere -- " + quoted + " mcp"},
        {"Codex（ChatGPT のプラン）", "codex mcp add quillmere -- " + quoted + " mcp"},
        {"Claude Desktop など", member},
        {"コマンド", quoted + " search 検索語 --json"},
    };
}

// Made once and kept for the life of the process, so the returned reference stays valid and
// rebuild() can walk the list twice.
const std::vector<std::pair<std::string, std::int64_t>>& AISettingsPage::periods() {
    static const std::vector<std::pair<std::string, std::int64_t>> all{
        {"直近7日", 7}, {"直近30日", 30}, {"直近90日", 90}, {"直近1年", 365}, {"すべて", 0},
    };
    return all;
}

AISettingsPage::AISettingsPage(AppModel& model, QWidget* parent)
    : AISettingsPage(model, SettingsServices(), parent) {}

AISettingsPage::AISettingsPage(AppModel& model, SettingsServices services, QWidget* parent)
    : QWidget(parent), model_(model), services_(services.completed(model)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    form_ = new SettingsForm;
    column->addWidget(form_);
    connect(&model_, &AppModel::settingsChanged, this, [this] { rebuild(); });
    connect(&model_.browser(), &ConversationBrowser::sourcesChanged, this, [this] { rebuild(); });
    // Has to come before rebuild(), which draws the rows from `log_`.
    loadLog();
    rebuild();
}

// Without a store, or when the log cannot be read, the list is empty and the page says that
// nothing was read yet; the failure itself is not shown.
void AISettingsPage::loadLog() {
    const auto& store = model_.store();
    if (!store)
        return;
    try {
        AccessLog reader(store->paths);
        log_ = reader.recent(logLimit);
    } catch (const std::exception&) {
        log_.clear();
    }
}

// An empty list stands for every source, not for none.
void AISettingsPage::setSources(std::vector<std::string> sources) {
    model_.editSettings([&](AppSettings& s) { s.aiSources = std::move(sources); });
    model_.saveSettings();
}

// Clears the form and makes all its widgets again, so nothing outside may keep a pointer to one of
// them across a settings change.
void AISettingsPage::rebuild() {
    form_->clear();
    const AppSettings& settings = model_.settings();

    FormSection* access = form_->addSection();
    QCheckBox* enabled =
        switchBox("AI（Claude・Codex など MCP に対応したもの）から会話を検索できるようにする",
                  settings.aiEnabled);
    enabled->setObjectName("aiEnabled");
    access->addWidget(enabled);
    // `clicked` comes from the user's action and not from setChecked(), so drawing the stored
    // state never writes it back.
    connect(enabled, &QCheckBox::clicked, this, [this](bool on) {
        if (model_.settings().aiEnabled == on)
            return;
        model_.editSettings([&](AppSettings& s) { s.aiEnabled = on; });
        model_.saveSettings();
    });

    auto* period = new QComboBox;
    period->setObjectName("aiScopeDays");
    for (const auto& [label, days] : periods()) {
        period->addItem(QString::fromStdString(label), QVariant::fromValue<qlonglong>(days));
        if (days == settings.aiScopeDays)
            period->setCurrentIndex(period->count() - 1);
    }
    // A combo box selects its first item by itself when that is added. A stored scope outside the
    // list, say 14 days, would then read as 7 days; with index -1 the box stays blank until the
    // user picks a period, and the stored value is kept.
    if (std::none_of(periods().begin(), periods().end(),
                     [&](const auto& p) { return p.second == settings.aiScopeDays; }))
        period->setCurrentIndex(-1);
    period->setEnabled(settings.aiEnabled);
    access->addRow("渡す期間", period);
    // `activated` also fires when the same entry is picked again; the comparison below keeps that
    // from saving anything.
    connect(period, &QComboBox::activated, this, [this, period](int index) {
        const std::int64_t days = period->itemData(index).toLongLong();
        if (model_.settings().aiScopeDays == days)
            return;
        model_.editSettings([&](AppSettings& s) { s.aiScopeDays = days; });
        model_.saveSettings();
    });

    auto* sources = new QWidget;
    sources->setObjectName("aiSources");
    auto* sourceColumn = new QVBoxLayout(sources);
    sourceColumn->setContentsMargins(0, 0, 0, 0);
    sourceColumn->setSpacing(4);
    QCheckBox* every = switchBox("すべて", settings.aiSources.empty());
    every->setObjectName("allSources");
    // Narrowing is done by turning a single source on, so "every source" can only be turned
    // back on: while it is on, it is no control, only the state the sources below narrow.
    every->setEnabled(settings.aiEnabled && !settings.aiSources.empty());
    if (settings.aiSources.empty())
        every->setToolTip("下の録音元をオンにすると、その録音元だけに絞れます");
    sourceColumn->addWidget(every);
    connect(every, &QCheckBox::clicked, this, [this, every](bool on) {
        if (on) {
            setSources({});
        } else {
            // Narrowing is done by turning a single source on; "every source" stays on.
            every->setChecked(model_.settings().aiSources.empty());
        }
    });
    // A chosen name that the browser no longer lists gets no box here, but it stays in the
    // settings.
    for (const auto& name : model_.browser().sources()) {
        const auto& chosen = settings.aiSources;
        // The name as it was written: a "&" in it is no shortcut mark.
        QCheckBox* box = switchBox(mnemonicText(QString::fromStdString(name)),
                                   std::find(chosen.begin(), chosen.end(), name) != chosen.end());
        box->setObjectName("source");
        box->setEnabled(settings.aiEnabled);
        sourceColumn->addWidget(box);
        connect(box, &QCheckBox::clicked, this, [this, name](bool on) {
            // Starts from the settings at the moment of the click, not from those the box was
            // drawn with. With {A, B} chosen, turning B off stores {A}; turning A off as well
            // stores the empty list, which opens the scope to every source again.
            std::vector<std::string> list = model_.settings().aiSources;
            if (on) {
                list.push_back(name);
            } else {
                // Takes out all copies of the name, should it be stored twice.
                list.erase(std::remove(list.begin(), list.end(), name), list.end());
            }
            setSources(std::move(list));
        });
    }
    access->addRow("渡す録音元", sources, true);
    QLabel* scopeNote =
        captionText("AI はこの範囲の会話だけを読めます（読み取り専用）。クラウドの AI "
                    "に渡した分は、その時点でこのコンピュータの外に出ます");
    access->addWidget(scopeNote);

    FormSection* setup = form_->addSection("登録のしかた");
    // The handler keeps its own copies of the text and the copy function, because the list walked
    // here is gone once the loop ends.
    for (const auto& copy : copyTexts(services_.toolPath()))
        setup->addWidget(
            copyRow(qs(copy.label), qs(copy.text),
                    [copyText = services_.copyText, text = copy.text] { copyText(text); }));
    setup->addWidget(captionText(
        "ChatGPT のアプリ（チャット）はこのコンピュータの中のプログラムを呼べないので、Quillmere "
        "にはつながりません。ChatGPT のプランをお使いなら、同じ OpenAI の Codex から使えます。"
        "この版には、ここで登録する道具（quillmere mcp）は入っていません。その道具を上のパスに"
        "置いたときに、登録したコマンドが動きます"));

    FormSection* reads = form_->addSection("読まれた記録");
    if (log_.empty()) {
        QLabel* none = secondaryLabel("まだ読まれていません");
        none->setObjectName("noReads");
        reads->addWidget(none);
    }
    // Of up to 200 entries read, the first 50 get a row; an empty log gives 0 and the loop is
    // skipped.
    const std::size_t shown = std::min(log_.size(), rowsShown);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& entry = log_[i];
        QLabel* at =
            plainLabel(QString::fromStdString(Formatters::dateTime(entry.at)), TextStyle::caption);
        QFont digits = at->font();
        digits.setStyleHint(QFont::Monospace);
        at->setFont(digits);
        QLabel* client =
            plainLabel(QString::fromStdString(AccessLog::Entry::clientLabel(entry.client)),
                       TextStyle::caption, true);
        client->setObjectName("client");
        QLabel* tool = plainLabel(QString::fromStdString(entry.tool), TextStyle::caption);
        // An entry without a query keeps an empty label, so the row has the same parts either way.
        QLabel* query =
            secondaryLabel(QString::fromStdString(entry.query.value_or("")), TextStyle::caption);
        query->setObjectName("query");
        QLabel* count = secondaryLabel(
            QString::number(static_cast<qlonglong>(entry.conversationIDs.size())) + "件",
            TextStyle::caption);
        count->setObjectName("count");
        QWidget* row = hRow({at, client, tool, query, nullptr, count});
        row->setObjectName("logRow");
        // The entry's id stays on the row, so a row can be matched to its log entry.
        row->setProperty("entryID", QVariant::fromValue<qlonglong>(entry.id));
        reads->addWidget(row);
    }
}

}  // namespace quillmere
