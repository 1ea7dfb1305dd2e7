#pragma once

#include <QWidget>

class HotkeyRegistrar;
class QLabel;
class QPushButton;

// Tells in plain words how the desktop holds the global shortcuts and where they work, and, where
// the desktop can hold them for every window once the user agrees, asks for that with one button
// that also takes the yes back. A change registers the shortcuts again (the hotkey-changed
// notification).
class ShortcutHoldingBox : public QWidget {
    Q_OBJECT
public:
    explicit ShortcutHoldingBox(QWidget* parent = nullptr);

    QLabel* descriptionLabel() const { return m_description; }
    QLabel* questionLabel() const { return m_question; }
    QPushButton* consentButton() const { return m_button; }

    // Shows what the registrar says now.
    void refresh();
    // A sentence told after the description, in its line.
    void setNote(const QString& note);

Q_SIGNALS:
    // The user gave or took back the consent, and the shortcuts were registered again.
    void consentChanged();

private:
    void toggleConsent();

    QString m_note;
    QLabel* m_description = nullptr;
    QLabel* m_question = nullptr;
    QPushButton* m_button = nullptr;
};
