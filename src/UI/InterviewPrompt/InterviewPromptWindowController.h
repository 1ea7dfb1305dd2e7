#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

// Entry point of the interview prompt window.
class InterviewPromptWindowController : public QObject {
    Q_OBJECT
public:
    static InterviewPromptWindowController& shared();

    void show();
    QWidget* window() const { return m_window; }

private:
    QPointer<QWidget> m_window;
};
