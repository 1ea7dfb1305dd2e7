#pragma once

#include "Services/HotkeyManager.h"
#include "UI/Preferences/KeyRecorderView.h"

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class ShortcutHoldingBox;

// The Hotkey pane: one recorder for each of the three global shortcuts. A stored shortcut posts
// the hotkey-changed notification, on which the shortcuts are registered again; a box whose
// shortcut holds no grab then says why under it, and a box refusing a key says why (another
// binding's shortcut says whose it is). Shortcuts that are not active are tried again when the
// pane shows and on "Check Again". Under the boxes it tells how the shortcuts are held and where
// they work; a live shortcut that acts only in X11 windows says so under its box.
class HotkeyPrefsView : public QWidget {
    Q_OBJECT
public:
    // Why a binding's shortcut is not working; none when it is registered and live.
    using FailureQuery = std::function<HotkeyFailure(KeyRecorderView::Binding)>;

    explicit HotkeyPrefsView(QWidget* parent = nullptr);
    ~HotkeyPrefsView() override;

    KeyRecorderView* voiceRecorder() const { return m_voiceRecorder; }
    KeyRecorderView* voicePasteRecorder() const { return m_voicePasteRecorder; }
    KeyRecorderView* historyRecorder() const { return m_historyRecorder; }
    KeyRecorderView* recorder(KeyRecorderView::Binding binding) const;
    // The note under a binding's box.
    QLabel* statusNote(KeyRecorderView::Binding binding) const;
    // The line under a live shortcut's box that tells how it is held and where it works.

    // Without a query every shortcut counts as live.
    void setFailureQuery(FailureQuery query);
    // Registers the shortcuts that are not active again; run when the pane shows and on "Check Again".
    void setRetry(std::function<void()> retry) { m_retry = std::move(retry); }
    // Shown while a shortcut is not active.
    QPushButton* checkAgainButton() const { return m_checkAgainButton; }
    // How the shortcuts are held, and the consent the desktop asks for.
    ShortcutHoldingBox* holdingBox() const { return m_holdingBox; }
    // What the user can do so that the paste needs no asking; hidden when nothing.
    QLabel* pasteAdviceLabel() const { return m_pasteAdvice; }
    // Shows the stored shortcut in each recorder.
    void refreshDisplay();
    // Shows or hides each box's note by the query's answer.
    void refreshLiveness();

    // The note of a box that refused the shortcut of holder.
    static QString refusedText(int keyCode, quint64 modifiers, KeyRecorderView::Binding holder);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildUI();
    void hotkeyChanged();
    void showNote(KeyRecorderView::Binding binding, const QString& text);

    KeyRecorderView* m_voiceRecorder = nullptr;
    KeyRecorderView* m_voicePasteRecorder = nullptr;
    KeyRecorderView* m_historyRecorder = nullptr;
    QLabel* m_descriptionLabel = nullptr;
    QLabel* m_notes[3] = {};
    // Tries the shortcuts that are not active again, then shows what holds.
    void checkAgain();

    FailureQuery m_failureQuery;
    std::function<void()> m_retry;
    QPushButton* m_checkAgainButton = nullptr;
    ShortcutHoldingBox* m_holdingBox = nullptr;
    QLabel* m_pasteAdvice = nullptr;
};
