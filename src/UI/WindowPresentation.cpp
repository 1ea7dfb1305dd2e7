#include "UI/WindowPresentation.h"

#include "Platform/ActivationPolicy.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace WindowPresentation {
namespace {

class CloseWatcher : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Close || event->type() == QEvent::Hide)
            ActivationPolicy::set(ActivationPolicy::Policy::accessory);
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void presentCentred(QWidget* window)
{
    ActivationPolicy::set(ActivationPolicy::Policy::regular);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    window->show();
    window->raise();
    window->activateWindow();
    ActivationPolicy::activateIgnoringOtherApps();
}

void returnToAccessoryOnClose(QWidget* window)
{
    window->installEventFilter(new CloseWatcher(window));
}

} // namespace WindowPresentation
