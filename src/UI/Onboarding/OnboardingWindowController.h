#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

// The first-run wizard.
class OnboardingWindowController : public QObject {
    Q_OBJECT
public:
    static OnboardingWindowController& shared();

    // Shows the wizard; completion (if any) runs once the wizard is finished.
    void show(std::function<void()> completion = {});
    QWidget* window() const { return m_window; }

private:
    void finish();

    QPointer<QWidget> m_window;
    std::function<void()> m_completion;
};
