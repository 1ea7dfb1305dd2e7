#pragma once

#include <QString>

#include <map>
#include <memory>
#include <optional>

class WaylandClipboardConnection;
struct zwlr_foreign_toplevel_handle_v1;
struct zwlr_foreign_toplevel_manager_v1;

// The toplevel windows a wlroots compositor tells through its foreign-toplevel protocol, kept as
// they are told: the app id of the activated one names the native window in front (foot, kitty,
// a GTK editor...), which X11 cannot see. Events are read with the connection's.
class ForeignToplevelWatch final {
public:
    // Null when the compositor does not offer the protocol.
    static std::unique_ptr<ForeignToplevelWatch> start(WaylandClipboardConnection& connection);
    ~ForeignToplevelWatch();
    ForeignToplevelWatch(const ForeignToplevelWatch&) = delete;
    ForeignToplevelWatch& operator=(const ForeignToplevelWatch&) = delete;

    // The app id of the activated toplevel (empty when it set none); none while no toplevel is
    // activated, or once the compositor stopped telling.
    std::optional<QString> activatedAppId() const;

private:
    struct Toplevel {
        QString appId;
        bool activated = false;
        // Told since the last done event.
        QString pendingAppId;
        bool pendingActivated = false;
    };
    explicit ForeignToplevelWatch(zwlr_foreign_toplevel_manager_v1* manager);
    static void toplevel(void* data, zwlr_foreign_toplevel_manager_v1* manager, zwlr_foreign_toplevel_handle_v1* handle);
    static void finished(void* data, zwlr_foreign_toplevel_manager_v1* manager);

    zwlr_foreign_toplevel_manager_v1* m_manager;
    bool m_finished = false;
    std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> m_toplevels;
};
