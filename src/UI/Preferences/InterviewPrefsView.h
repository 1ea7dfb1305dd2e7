#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

// The Interview pane: whether the personal interview prompt is ready, from the sign-in state and
// the profile cache as they are when the pane is shown, and the way to the prompt manager.
class InterviewPrefsView : public QWidget {
    Q_OBJECT
public:
    // Tests pass their own readings; by default the account's token and the shared profile cache.
    using SignedIn = std::function<bool()>;
    using PromptStatus = std::function<QString()>;

    explicit InterviewPrefsView(QWidget* parent = nullptr, SignedIn signedIn = {}, PromptStatus promptStatus = {});

    void refreshStatus();
    void openManager();

    QLabel* statusLabel() const { return m_statusLabel; }
    QPushButton* openButton() const { return m_openButton; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildUI();

    SignedIn m_signedIn;
    PromptStatus m_promptStatus;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_detailLabel = nullptr;
    QPushButton* m_openButton = nullptr;
};
