#pragma once

#include <QAbstractNativeEventFilter>
#include <QSet>

// Keeps the X focus changes of chosen windows from Qt. A popup that hands its keyboard grab back
// at once holds the focus only for that moment: seen by Qt, the application would turn active
// and then inactive, and Qt closes every popup when it turns inactive. Main thread; does nothing
// without an X display.
class X11FocusShield final : public QAbstractNativeEventFilter {
public:
    static X11FocusShield& shared();

    void shield(quint32 window);
    void release(quint32 window);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    X11FocusShield() = default;

    QSet<quint32> m_windows;
    bool m_installed = false;
};
