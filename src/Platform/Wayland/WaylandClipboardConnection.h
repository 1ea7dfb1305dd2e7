#pragma once

#include <QObject>

#include <memory>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwlr_data_control_manager_v1;
struct org_kde_kwin_fake_input;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_foreign_toplevel_manager_v1;
class QSocketNotifier;

// The program's own connection to the Wayland compositor (its windows stay on Xwayland), for what
// only a Wayland client can do: set the clipboard and send keys. Events are read on the main
// thread as they arrive.
class WaylandClipboardConnection final : public QObject {
    Q_OBJECT
public:
    // Connects to $WAYLAND_DISPLAY and learns the globals; null when there is no compositor.
    static std::unique_ptr<WaylandClipboardConnection> open();
    ~WaylandClipboardConnection() override;

    wl_display* display() const { return m_display; }
    wl_seat* seat() const { return m_seat; }
    // Offered to any client by KWin, not by mutter.
    zwlr_data_control_manager_v1* dataControl() const { return m_dataControl; }
    quint32 dataControlVersion() const { return m_dataControlVersion; }
    // Offered by KWin only to a program whose desktop entry asks for it; with keys from version 4.
    org_kde_kwin_fake_input* fakeInput() const { return m_fakeInput; }
    // Offered by wlroots compositors (sway, Hyprland, labwc, wayfire).
    zwp_virtual_keyboard_manager_v1* virtualKeyboard() const { return m_virtualKeyboard; }
    // Whether the compositor tells the toplevel windows and which is activated (most wlroots
    // compositors do).
    bool offersForeignToplevels() const { return m_foreignToplevelsName != 0; }
    // Binds that global once; the compositor starts telling the windows at once, so the caller
    // adds its listener before the connection reads again. Null when it is not offered.
    zwlr_foreign_toplevel_manager_v1* bindForeignToplevels();

    // Sends what was asked.
    void flush();
    // Sends what was asked and handles what the compositor answered up to it; false when the
    // connection ended.
    bool roundtrip();

private:
    WaylandClipboardConnection() = default;
    static void global(void* data, wl_registry* registry, quint32 name, const char* interface, quint32 version);
    static void globalRemove(void* data, wl_registry* registry, quint32 name);
    void dispatch();

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_seat* m_seat = nullptr;
    zwlr_data_control_manager_v1* m_dataControl = nullptr;
    quint32 m_dataControlVersion = 0;
    org_kde_kwin_fake_input* m_fakeInput = nullptr;
    zwp_virtual_keyboard_manager_v1* m_virtualKeyboard = nullptr;
    quint32 m_foreignToplevelsName = 0;
    quint32 m_foreignToplevelsVersion = 0;
    zwlr_foreign_toplevel_manager_v1* m_foreignToplevels = nullptr;
    QSocketNotifier* m_notifier = nullptr;
};
