/*
 * Mirrors the compositor's toplevel windows in a map keyed by handle, so the app id of the
 * activated one can be read at any time. Each handle's app_id and state events fill pending
 * fields, which take effect only at its done event. Handles leave the map on closed, on the
 * manager's finished, or in the destructor.
 */
#include "Platform/Wayland/ForeignToplevelWatch.h"

#include "Platform/Wayland/WaylandClipboardConnection.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <memory>

namespace {
using Handle = zwlr_foreign_toplevel_handle_v1;
} // namespace

std::unique_ptr<ForeignToplevelWatch> ForeignToplevelWatch::start(WaylandClipboardConnection& connection)
{
    // Binding goes through the connection; a null manager means the compositor offers no such
    // global.
    zwlr_foreign_toplevel_manager_v1* manager = connection.bindForeignToplevels();
    if (!manager)
        return nullptr;
    std::unique_ptr<ForeignToplevelWatch> watch(new ForeignToplevelWatch(manager));
    static const zwlr_foreign_toplevel_manager_v1_listener listener = { &ForeignToplevelWatch::toplevel,
        &ForeignToplevelWatch::finished };
    // The listener gets the watch's raw pointer, so the destructor must detach it before the watch
    // dies.
    zwlr_foreign_toplevel_manager_v1_add_listener(manager, &listener, watch.get());
    return watch;
}

ForeignToplevelWatch::ForeignToplevelWatch(zwlr_foreign_toplevel_manager_v1* manager)
    : m_manager(manager)
{
}

ForeignToplevelWatch::~ForeignToplevelWatch()
{
    for (auto& [handle, toplevel] : m_toplevels)
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
    // The manager is the connection's; no more of its events come here.
    if (!m_finished)
        zwlr_foreign_toplevel_manager_v1_set_user_data(m_manager, nullptr);
}

std::optional<QString> ForeignToplevelWatch::activatedAppId() const
{
    // The map is ordered by handle pointer, so if more than one toplevel claims activation, which
    // one is returned is arbitrary.
    for (const auto& [handle, toplevel] : m_toplevels)
        if (toplevel.activated)
            return toplevel.appId;
    return std::nullopt;
}

void ForeignToplevelWatch::toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, Handle* handle)
{
    auto* self = static_cast<ForeignToplevelWatch*>(data);
    if (!self) {
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
        return;
    }
    self->m_toplevels.emplace(handle, Toplevel {});
    static const zwlr_foreign_toplevel_handle_v1_listener listener = {
        /* title */ [](void*, Handle*, const char*) {},
        /* app_id */
        [](void* data, Handle* handle, const char* appId) {
            auto* self = static_cast<ForeignToplevelWatch*>(data);
            if (auto it = self->m_toplevels.find(handle); it != self->m_toplevels.end())
                it->second.pendingAppId = QString::fromUtf8(appId);
        },
        /* output_enter */ [](void*, Handle*, wl_output*) {},
        /* output_leave */ [](void*, Handle*, wl_output*) {},
        /* state */
        [](void* data, Handle* handle, wl_array* states) {
            auto* self = static_cast<ForeignToplevelWatch*>(data);
            auto it = self->m_toplevels.find(handle);
            if (it == self->m_toplevels.end())
                return;
            bool activated = false;
            const auto* state = static_cast<const quint32*>(states->data);
            // The state array holds 32-bit values. Any ACTIVATED entry sets the flag, and an array
            // without one clears it.
            for (size_t i = 0; i < states->size / sizeof(quint32); ++i)
                activated = activated || state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
            it->second.pendingActivated = activated;
        },
        /* done */
        [](void* data, Handle* handle) {
            auto* self = static_cast<ForeignToplevelWatch*>(data);
            if (auto it = self->m_toplevels.find(handle); it != self->m_toplevels.end()) {
                // Pending values become visible only here, so a reader never sees an app id from
                // one batch paired with the activation of another.
                it->second.appId = it->second.pendingAppId;
                it->second.activated = it->second.pendingActivated;
            }
        },
        /* closed */
        [](void* data, Handle* handle) {
            // Erased before destroying, so the map never holds a dead handle.
            static_cast<ForeignToplevelWatch*>(data)->m_toplevels.erase(handle);
            zwlr_foreign_toplevel_handle_v1_destroy(handle);
        },
        /* parent */ [](void*, Handle*, Handle*) {},
    };
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, self);
}

void ForeignToplevelWatch::finished(void* data, zwlr_foreign_toplevel_manager_v1*)
{
    if (auto* self = static_cast<ForeignToplevelWatch*>(data)) {
        self->m_finished = true;
        // After finished, no handle gets further events. They are destroyed and the map emptied,
        // so activatedAppId returns none from then on.
        for (auto& [handle, toplevel] : self->m_toplevels)
            zwlr_foreign_toplevel_handle_v1_destroy(handle);
        self->m_toplevels.clear();
    }
}
