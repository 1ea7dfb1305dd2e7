#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

// Entry point of the meeting-notes prompt window.
class MeetingNotesPromptWindowController : public QObject {
    Q_OBJECT
public:
    static MeetingNotesPromptWindowController& shared();

    void show();
    QWidget* window() const { return m_window; }

private:
    QPointer<QWidget> m_window;
};
