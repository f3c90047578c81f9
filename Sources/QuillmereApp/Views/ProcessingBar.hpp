#pragma once

#include <QPushButton>
#include <QString>

class QLabel;

namespace quillmere {

struct ShellContext;

/// The bar under the conversation list: whether recordings are still being turned into text and
/// how many are left, and the way to the import window. The whole bar, margins included, is one
/// button that opens "import".
class ProcessingBar : public QPushButton {
    Q_OBJECT

public:
    explicit ProcessingBar(ShellContext& context, QWidget* parent = nullptr);

    /// The symbol and the state text for one state of the model.
    static QString symbolFor(bool isProcessing);
    static QString stateText(bool isProcessing, long long unfinishedCount);

    const QString& symbol() const { return symbol_; }
    QLabel* stateLabel() const { return state_; }

    QSize sizeHint() const override;

private:
    void refresh();

    ShellContext& context_;
    QLabel* icon_;
    QLabel* state_;
    QLabel* link_;
    QString symbol_;
};

}  // namespace quillmere
