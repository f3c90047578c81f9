#pragma once

#include <QPushButton>
#include <QString>

#include "QuillmereUI/Widgets/ElidedLabel.hpp"

class QLabel;

namespace quillmere {

struct ShellContext;

/// The bar under the conversation list: whether recordings are still being turned into text, how
/// many are left and how many failed, and the way to the import window (where each failed one
/// can be tried again). The whole bar, margins included, is one button that opens "import".
class ProcessingBar : public QPushButton {
    Q_OBJECT

public:
    explicit ProcessingBar(ShellContext& context, QWidget* parent = nullptr);

    /// The symbol and the state text for one state of the model; "all done" only while nothing
    /// failed.
    static QString symbolFor(bool isProcessing, long long failedCount = 0);
    static QString stateText(bool isProcessing, long long unfinishedCount, long long failedCount);
    /// "処理できなかった録音が N件あります", shared with the tray menu and the first-run guide.
    static QString failedText(long long failedCount);

    /// The widest state text the bar's least width holds whole.
    static QString widestStateText();

    const QString& symbol() const { return symbol_; }
    ElidedLabel* stateLabel() const { return state_; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

private:
    void refresh();

    ShellContext& context_;
    QLabel* icon_;
    ElidedLabel* state_;
    QLabel* link_;
    QString symbol_;
};

}  // namespace quillmere
