/*
 * Intercepts a window's Close events through an event filter and, while edits are unsaved, holds
 * the close back and opens a window-modal Save/Discard/Cancel box. The answer drives the Edits
 * callbacks: Save sets m_saving and closes only when the asynchronous store reports success,
 * Discard reverts and closes at once, and any other answer leaves the window open. A single
 * QuitWatch filter on the application lets closes through while a quit is under way.
 */
#include "UI/UnsavedEditGuard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

namespace {

// Tells whether the program is quitting: its quit closes every window, and one that refused would
// keep the program running.
class QuitWatch : public QObject {
public:
    static bool quitting()
    {
        // Created and installed once, on first use, and parented to the application so it lives as
        // long as qApp.
        static QuitWatch* watch = [] {
            auto* w = new QuitWatch();
            qApp->installEventFilter(w);
            return w;
        }();
        return watch->m_quitting;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == qApp && event->type() == QEvent::Quit) {
            m_quitting = true;
            // Running again only where another window refused to close and the quit was dropped.
            QTimer::singleShot(0, this, [this] { m_quitting = false; });
        }
        return false;
    }

private:
    QuitWatch()
        : QObject(qApp)
    {
    }

    bool m_quitting = false;
};

} // namespace

UnsavedEditGuard::UnsavedEditGuard(QWidget* window, const QString& question, Edits edits)
    : QObject(window)
    , m_window(window)
    , m_text(question)
    , m_edits(std::move(edits))
{
    // Called for its side effect of installing the quit watch before any close this guard has to
    // judge.
    QuitWatch::quitting();
    window->installEventFilter(this);
}

QMessageBox* UnsavedEditGuard::question() const
{
    return m_question;
}

bool UnsavedEditGuard::eventFilter(QObject* watched, QEvent* event)
{
    // Events for other objects, other event types, the guard's own close and closes during a quit
    // all pass on untouched.
    if (watched != m_window || event->type() != QEvent::Close || m_letThrough || QuitWatch::quitting())
        return QObject::eventFilter(watched, event);
    // Saving, the window closes once its edits are stored.
    if (!m_saving && !m_edits.unsaved())
        return QObject::eventFilter(watched, event);
    // Reached while saving or with unsaved edits; a close during a save is held back without a
    // second question.
    event->ignore();
    // An open question is not duplicated; the QPointer clears once the box deletes itself on
    // close.
    if (!m_saving && !m_question)
        ask();
    return true;
}

void UnsavedEditGuard::ask()
{
    m_question = new QMessageBox(QMessageBox::Warning, m_window->windowTitle(), m_text,
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, m_window);
    m_question->setAttribute(Qt::WA_DeleteOnClose);
    m_question->setWindowModality(Qt::WindowModal);
    m_question->setDefaultButton(QMessageBox::Save);
    m_question->setEscapeButton(QMessageBox::Cancel);
    if (m_edits.detail)
        m_question->setInformativeText(m_edits.detail());
    QMessageBox* question = m_question;
    // The box is captured by value for the lambda; any answer other than Save or Discard falls to
    // the default case and keeps the window open.
    connect(question, &QMessageBox::finished, this,
        [this, question] { answered(int(question->standardButton(question->clickedButton()))); });
    question->open();
}

void UnsavedEditGuard::answered(int button)
{
    switch (QMessageBox::StandardButton(button)) {
    case QMessageBox::Save: {
        m_saving = true;
        // The save may finish after the guard is gone, so the callback checks a QPointer first; a
        // failed store only clears m_saving and leaves the window open with its edits.
        QPointer<UnsavedEditGuard> self(this);
        m_edits.save([self](bool stored) {
            if (!self)
                return;
            self->m_saving = false;
            if (stored)
                self->closeWindow();
        });
        break;
    }
    case QMessageBox::Discard:
        m_edits.discard();
        closeWindow();
        break;
    default:
        break;
    }
}

void UnsavedEditGuard::closeWindow()
{
    // The flag lets this one close past the filter, then is cleared so later closes are judged
    // again.
    m_letThrough = true;
    m_window->close();
    m_letThrough = false;
}
