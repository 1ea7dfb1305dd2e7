#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QMessageBox;
class QWidget;

// Stands before the closing of a window that holds edits it has not stored, whether it closes by
// Escape, by its close button or by the window manager: asks whether to save them, discard them or
// keep the window open. Save closes the window once the edits are stored; when storing fails the
// window stays open with its edits, and its owner says why. A window closed by the program's quit
// closes without asking, so that nothing holds the program open.
class UnsavedEditGuard : public QObject {
    Q_OBJECT
public:
    struct Edits {
        // Whether the window holds edits it has not stored.
        std::function<bool()> unsaved;
        // Stores them, then calls done with whether they were stored.
        std::function<void(std::function<void(bool stored)> done)> save;
        // Puts back what was stored.
        std::function<void()> discard;
        // The line under the question: what saving does.
        std::function<QString()> detail;
    };

    // Watches window's closing; installed after the window's other event filters, it holds back a
    // close before any of them sees it.
    UnsavedEditGuard(QWidget* window, const QString& question, Edits edits);

    // The question while it is open.
    QMessageBox* question() const;
    bool isSaving() const { return m_saving; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ask();
    void answered(int button);
    void closeWindow();

    QWidget* m_window;
    QString m_text;
    Edits m_edits;
    QPointer<QMessageBox> m_question;
    bool m_saving = false;
    bool m_letThrough = false;
};
