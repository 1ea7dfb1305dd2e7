#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

// Follows the compositing manager of the X display: whoever owns the _NET_WM_CM_S0 selection. The
// X server reports every change of that owner (XFixes): a compositor that starts after the
// program, one that is replaced, and one that stops or dies. Main thread; without an X display
// nothing is composited and nothing changes.
class X11CompositorWatch final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    static X11CompositorWatch& shared();

    // Whether a compositing manager runs now.
    bool isActive() const { return m_active; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

Q_SIGNALS:
    // A compositing manager started (true) or stopped (false).
    void activeChanged(bool active);

private:
    X11CompositorWatch();

    quint32 m_selection = 0;
    quint8 m_notifyEvent = 0; // XFixes' selection-notify event code on this connection
    bool m_active = false;
};
