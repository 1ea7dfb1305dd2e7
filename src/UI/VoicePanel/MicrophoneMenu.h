#pragma once

#include "Services/VoiceTranscription/VoiceTranscriptionRecorder.h"

#include <QComboBox>

// The recording panel's microphone menu: a borderless combo box that never resizes itself (the
// panel's layout gives it its width), shows the chosen device shortened in its middle when it does
// not fit (the end, which tells devices named alike apart, stays) with the whole name as its tool
// tip, draws its own arrow, and lists the devices in the panel's dark style. While its list is
// open it leaves the keyboard to the window in front (the panel never takes it) and to the
// global shortcuts.
class MicrophoneMenu : public QComboBox {
    Q_OBJECT
public:
    explicit MicrophoneMenu(QWidget* parent = nullptr);

    // The first item, which carries no device.
    static QString defaultDeviceName() { return QStringLiteral("Default"); }
    ~MicrophoneMenu() override;

    using Device = VoiceTranscriptionRecorder::InputDevice;
    // Lists "Default" and the devices, each carrying its source name, and shows the one named
    // current ("Default" when it is empty or not listed). Devices of the same description are told
    // apart by a short part of their source names, or by number where that part says nothing
    // short; their tool tips name the source whole.
    void setDevices(const QList<Device>& devices, const QString& current);
    // The labels setDevices gives the devices, in their order.
    static QStringList labels(const QList<Device>& devices);

    // The width the longest device name needs, with the arrow.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The width that shows a name whole, with the arrow.
    int widthShowing(const QString& name) const;
    // The width that shows the current name, shortened to fit when it needs more than most.
    int widthWithin(int most) const;
    void showPopup() override;

    // Where the arrow is drawn, in the menu's coordinates.
    QRect arrowRect() const;
    // The text shown for the current item at the current width.
    QString displayedText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRect() const;
    QString shortened(int textWidth) const; // the current name, its middle elided to fit

    quint32 m_listWindow = 0; // the list's X window once shown, its focus kept from Qt
};
