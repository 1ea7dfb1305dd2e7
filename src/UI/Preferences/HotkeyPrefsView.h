#pragma once

#include "UI/Preferences/KeyRecorderView.h"

#include <QWidget>

#include <functional>

class QLabel;

// The Hotkey pane: one recorder for each of the three global shortcuts. A stored shortcut posts
// the hotkey-changed notification, on which the shortcuts are registered again; a box whose
// shortcut another program holds then says so under it.
class HotkeyPrefsView : public QWidget {
    Q_OBJECT
public:
    // Whether a binding's shortcut is registered and working.
    using LiveQuery = std::function<bool(KeyRecorderView::Binding)>;

    explicit HotkeyPrefsView(QWidget* parent = nullptr);

    KeyRecorderView* voiceRecorder() const { return m_voiceRecorder; }
    KeyRecorderView* voicePasteRecorder() const { return m_voicePasteRecorder; }
    KeyRecorderView* historyRecorder() const { return m_historyRecorder; }
    KeyRecorderView* recorder(KeyRecorderView::Binding binding) const;
    // The "not active" note under a binding's box.
    QLabel* inUseNote(KeyRecorderView::Binding binding) const;

    // Without a query every shortcut counts as live.
    void setLiveQuery(LiveQuery query);
    // Shows the stored shortcut in each recorder.
    void refreshDisplay();
    // Shows or hides each box's note by the query's answer.
    void refreshLiveness();

    static const QString inUseText;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildUI();
    void hotkeyChanged();

    KeyRecorderView* m_voiceRecorder = nullptr;
    KeyRecorderView* m_voicePasteRecorder = nullptr;
    KeyRecorderView* m_historyRecorder = nullptr;
    QLabel* m_descriptionLabel = nullptr;
    QLabel* m_notes[3] = {};
    LiveQuery m_liveQuery;
};
