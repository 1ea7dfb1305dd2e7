/*
 * Intercepts Return, keypad Enter and Escape before the plain-text editor sees them, turning them
 * into submit, line break or cancel.
 */
#include "UI/VoicePanel/CustomPromptTextView.h"

#include <QKeyEvent>

void CustomPromptTextView::keyPressEvent(QKeyEvent* event)
{
    const bool submitKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Shift or Alt makes Return a line break; other modifiers, such as Control, still submit.
    const bool lineBreak = event->modifiers() & (Qt::ShiftModifier | Qt::AltModifier);
    if (submitKey && !lineBreak) {
        event->accept();
        if (onSubmit)
            onSubmit();
        return;
    }
    if (submitKey) {
        event->accept();
        insertPlainText(QStringLiteral("\n"));
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        if (onCancel)
            onCancel();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}
