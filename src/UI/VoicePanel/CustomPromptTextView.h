#pragma once

#include <QPlainTextEdit>

#include <functional>

// The question field of the Ask AI prompt popover: Return or keypad Enter sends (unless Shift or
// Alt is held, which insert a line break), Escape cancels. Both keys are consumed even when no
// callback is set.
class CustomPromptTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    using QPlainTextEdit::QPlainTextEdit;

    std::function<void()> onSubmit;
    std::function<void()> onCancel;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
