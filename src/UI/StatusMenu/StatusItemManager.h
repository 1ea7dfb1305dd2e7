#pragma once

#include "UI/StatusMenu/StatusMenuBuilder.h"

#include <QColor>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>


class QSystemTrayIcon;

// Owns the tray icon, its badge and the status menu. The menu's rows are rebuilt on every change,
// in place, so that a menu open on screen stays open; it is shown on each click of the icon.
class StatusItemManager : public QObject {
    Q_OBJECT
public:
    using VoiceActivity = ::VoiceActivity;

    // The parts of the menu's state that live outside the manager (account, shortcut, updater).
    struct Context {
        bool signedIn = false;
        std::optional<StatusMenuBuilder::Account> account;
        bool offersUpdateCheck = false;
        QString historyShortcut;
    };
    using ContextProvider = std::function<Context()>;
    using CommandHandler = std::function<void(StatusMenuCommand)>;

    StatusItemManager(ContextProvider context, CommandHandler onCommand, QObject* parent = nullptr);
    ~StatusItemManager() override; // removes the icon from the tray

    // Creates the icon and the first menu.
    void setup();

    // The tray icon, or nothing before setup(); popovers anchor to it.
    QSystemTrayIcon* statusButton() const { return m_statusItem; }
    // Where the icon is on screen; empty when the tray host does not say (StatusNotifierItem).
    QRect statusItemGeometry() const;

    void updateVoiceActivity(VoiceActivity activity, bool panelVisible);
    void refreshMenu();
    void showMenu();

    VoiceActivity voiceActivity() const { return m_voiceActivity; }
    bool voicePanelVisible() const { return m_voicePanelVisible; }
    QMenu* menu() const { return m_menu; }
    std::vector<StatusMenuRow> currentRows() const;

    // The icon at 0.93 of the artwork's size in the label colour, with a 6-point dot in the badge
    // colour at the lower-left corner (inset by one point). Null when the artwork is missing.
    static QImage composedIcon(const std::optional<QColor>& badge, const QColor& labelColor,
        const QString& artworkPath = QStringLiteral(":/MenuBarIcon.svg"));
    static QColor recordingBadgeColor();
    static QColor transcribingBadgeColor();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateIcon();

    ContextProvider m_context;
    CommandHandler m_onCommand;
    QSystemTrayIcon* m_statusItem = nullptr;
    QPointer<QMenu> m_menu;
    VoiceActivity m_voiceActivity = VoiceActivity::idle;
    bool m_voicePanelVisible = false;
};
