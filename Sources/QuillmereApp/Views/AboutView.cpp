/*
 * Builds the About window and fills its list of used components. The constructor lays out the
 * parts that stay, then rebuildList() fills the scroll area from notices_, which is still empty at
 * that point. When the program shows the window, showEvent() calls load(), which reads the notices
 * file, passes its text through decodeNotices() into notices_ and rebuilds the rows. A missing or
 * malformed file ends as an empty notices_, and the list then carries a hint in place of component
 * rows.
 */
#include "QuillmereApp/Views/AboutView.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <fstream>
#include <iterator>

#include "QuillmereApp/ShellContext.hpp"
#include "QuillmereCore/System/Product.hpp"
#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

namespace {

// Takes its colour from a palette role, so the dimmed text follows the active palette. Plain text
// keeps a character such as < in a version or licence from being read as markup.
QLabel* secondary(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// Scales the label's own font, so 10 points become 8.5, and wraps so that a long caption grows
// downwards.
QLabel* smallCaption(const QString& text, bool selectable) {
    auto* label = secondary(text);
    QFont small = label->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    label->setFont(small);
    label->setWordWrap(true);
    if (selectable)
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Returned without a parent: the layout it is added to hands it to that layout's widget, which
// then owns it.
QWidget* modelNotice(const QString& line, const QString& caption, bool selectable) {
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(2);
    auto* title = new QLabel(line);
    title->setWordWrap(true);
    column->addWidget(title);
    column->addWidget(smallCaption(caption, selectable));
    return block;
}

}  // namespace

// All or nothing: with three elements of which the second lacks "url", the result is empty, not
// two notices. Extra keys are ignored. An empty array also gives an empty result, so a caller
// cannot tell it from a malformed text.
std::vector<ThirdPartyNotice> AboutView::decodeNotices(std::string_view text) {
    const auto parsed = json::parse(std::string(text));
    if (!parsed || !parsed->is_array())
        return {};
    std::vector<ThirdPartyNotice> notices;
    for (const auto& element : *parsed) {
        if (!element.is_object())
            return {};
        ThirdPartyNotice notice;
        // Pairs each key with the member it fills. The pointers aim into the local notice, so they
        // must be used before it is moved into the vector.
        for (auto [key, field] :
             {std::pair{"name", &notice.name}, std::pair{"version", &notice.version},
              std::pair{"url", &notice.url}, std::pair{"license", &notice.license},
              std::pair{"text", &notice.text}}) {
            const auto found = element.find(key);
            if (found == element.end() || !found->is_string())
                return {};
            *field = found->get<std::string>();
        }
        notices.push_back(std::move(notice));
    }
    return notices;
}

// besideProgram() names the information file itself, so the directory is taken from it before the
// file name is appended.
std::filesystem::path AboutView::installedNotices() {
    return AppInfo::besideProgram().parent_path() / "ThirdPartyNotices.json";
}

AboutView::AboutView(QWidget* parent)
    : AboutView(AppInfo::load(AppInfo::besideProgram()), installedNotices(),
                Product::feedbackLink(), parent) {}

// The notices path is only stored here; the file is read when the window is shown or load() is
// called.
AboutView::AboutView(AppInfo info, std::optional<std::filesystem::path> notices,
                     std::optional<std::string> feedbackLink, QWidget* parent)
    : QWidget(parent), info_(std::move(info)), noticesFile_(std::move(notices)) {
    // These are the class constants, which hide QWidget's functions of the same names.
    setFixedSize(width, height);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    auto* icon = new QLabel;
    QIcon appIcon = QApplication::windowIcon();
    if (appIcon.isNull())
        appIcon = QIcon::fromTheme("quillmere", style()->standardIcon(QStyle::SP_ComputerIcon));
    icon->setPixmap(appIcon.pixmap(64, 64));
    icon->setFixedSize(64, 64);
    header->addWidget(icon, 0, Qt::AlignVCenter);
    auto* names = new QVBoxLayout;
    names->setSpacing(3);
    auto* name = new QLabel("Quillmere");
    QFont title = name->font();
    title.setPointSizeF(title.pointSizeF() * 1.6);
    title.setBold(true);
    name->setFont(title);
    names->addWidget(name);
    version_ = secondary(versionLine());
    names->addWidget(version_);
    header->addLayout(names);
    header->addStretch(1);
    column->addLayout(header);

    auto* description =
        new QLabel("録った会話を、このコンピュータの中だけで文字にして貯め、あとから探せる"
                   "ようにします。音声も文字もこのコンピュータの外には出ません。");
    description->setWordWrap(true);
    column->addWidget(description);

    if (feedbackLink) {
        feedback_ = new QPushButton("感想・不具合を送る");
        // The click comes long after the constructor's parameter is gone, so the handler keeps its
        // own copy of the link.
        const std::string link = *feedbackLink;
        connect(feedback_, &QPushButton::clicked, this, [link] { openInBrowser(link); });
        auto* line = new QHBoxLayout;
        line->addWidget(feedback_);
        line->addStretch(1);
        column->addLayout(line);
    }

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    auto* heading = new QLabel("使っている部品");
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    column->addWidget(heading);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    list_ = new QWidget;
    // The layout must be on list_ before setWidget(), otherwise QScrollArea would not show rows
    // added later.
    rows_ = new QVBoxLayout(list_);
    rows_->setSpacing(6);
    scroll->setWidget(list_);
    column->addWidget(scroll, 1);
    rebuildList();
}

QString AboutView::versionLine() const {
    return "版 " + QString::fromStdString(info_.versionText());
}

// Spontaneous show events come from the window system, for example on restoring a minimised
// window, and do not read the file again.
void AboutView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous())
        load();
}

void AboutView::load() {
    // Cleared first, so that a file that has vanished since the last load leaves no old rows
    // behind.
    notices_.clear();
    if (noticesFile_) {
        std::ifstream in(*noticesFile_, std::ios::binary);
        if (in) {
            // The extra parentheses around the first iterator keep this from being parsed as a
            // function declaration.
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            notices_ = decodeNotices(text);
        }
    }
    version_->setText(versionLine());
    rebuildList();
}

void AboutView::rebuildList() {
    // Deleting a layout item does not delete its widget, so both are deleted. The stretch at the
    // end has no widget; deleting the null pointer does nothing.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The old hint was one of the widgets just deleted, so the pointer must not survive the loop.
    hint_ = nullptr;
    for (const auto& notice : notices_) {
        auto* row = new QWidget;
        auto* block = new QVBoxLayout(row);
        block->setContentsMargins(0, 0, 0, 0);
        auto* toggle = new QToolButton;
        toggle->setCheckable(true);
        toggle->setArrowType(Qt::RightArrow);
        toggle->setAutoRaise(true);
        auto* line = new QHBoxLayout;
        line->addWidget(toggle, 0, Qt::AlignTop);
        line->addWidget(plainLabel(QString::fromStdString(notice.name)), 0, Qt::AlignTop);
        // A long version (a package's own, with where it came from) wraps beside the name; the
        // licence at the right end keeps its whole name in the list's width, which never
        // scrolls sideways.
        QLabel* version = secondary(QString::fromStdString(notice.version));
        version->setWordWrap(true);
        keepWrapReadable(*version);
        line->addWidget(version, 1, Qt::AlignTop);
        line->addWidget(secondary(QString::fromStdString(notice.license)), 0,
                        Qt::AlignTop | Qt::AlignRight);
        block->addLayout(line);
        auto* text = new QLabel(QString::fromStdString(notice.text));
        text->setTextFormat(Qt::PlainText);
        text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        text->setVisible(false);
        block->addWidget(text);
        // The label is the connection's context, so the connection ends with it. Both captured
        // widgets live in the same row and are deleted together.
        connect(toggle, &QToolButton::toggled, text, [toggle, text](bool open) {
            text->setVisible(open);
            toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        });
        rows_->addWidget(row);
    }
    if (notices_.empty()) {
        hint_ = secondary(
            "部品の一覧（ThirdPartyNotices.json）がプログラムの横に見つかりません。ビルドのとき"
            "に作られ、プログラムと一緒に置かれます");
        hint_->setWordWrap(true);
        rows_->addWidget(hint_);
    }
    // The two model entries are fixed text and follow the notices whether or not the file could be
    // read.
    rows_->addWidget(modelNotice(
        "Whisper のモデル（ダウンロードして使うもの・同梱しない）",
        "OpenAI Whisper のモデル（MIT License）を、Whisper エンジン whisper.cpp の作者が ggml "
        "形式に変換したもの。配布元: https://huggingface.co/ggerganov/whisper.cpp（MIT License）",
        false));
    // The diarizer of this system works from the sound's own features and downloads nothing;
    // the caption says so rather than naming models that are never fetched.
    rows_->addWidget(modelNotice(
        "話者の聞き分けのモデル（ダウンロードして使うもの・同梱しない）",
        "この版の話者の聞き分けは、ダウンロードするモデルを使いません。声の特徴は Quillmere "
        "自身がこのコンピュータの中で計算します。",
        true));
    // Keeps a short list at the top. The loop above removes this stretch as well, so it is added
    // again on every rebuild without piling up.
    rows_->addStretch(1);
}

}  // namespace quillmere
