#include "UI/VoicePanel/MicrophoneMenu.h"

#include "TestWait.h"
#include "VoicePanelFixture.h"

#include <gtest/gtest.h>

namespace {

using Device = MicrophoneMenu::Device;

const QString usbA = QStringLiteral("alsa_input.usb-Generic_USB_Audio_200901010001-00.analog-stereo");
const QString usbB = QStringLiteral("alsa_input.usb-Generic_USB_Audio_200901010002-00.analog-stereo");

} // namespace

// Devices of one description get a short part of their source names that tells them apart, or a
// number where no short part does; the others keep their descriptions.
TEST(MicrophoneMenu, DevicesOfOneDescriptionAreToldApart)
{
    const QString headset = QStringLiteral("bluez_input.00_1B_66_AA_BB_CC.headset-head-unit");
    const struct {
        const char* what;
        QList<Device> devices;
        QStringList labels;
    } cases[] = {
        { "alike but for a serial number",
            { { usbA, "USB Audio" }, { QStringLiteral("mic"), "Built-in Microphone" }, { usbB, "USB Audio" } },
            { "USB Audio (200901010001)", "Built-in Microphone", "USB Audio (200901010002)" } },
        { "the server's suffix for a second source of one name", { { headset, "Headset" }, { headset + ".2", "Headset" } },
            { "Headset (1)", "Headset (2)" } },
        { "parts too long to read", { { QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo"), "Analog Input" },
                                        { QStringLiteral("alsa_input.usb-Focusrite_Scarlett_Solo_USB_Y7XXXXXX-00.analog-stereo"), "Analog Input" } },
            { "Analog Input (1)", "Analog Input (2)" } },
        { "three alike, one apart", { { "front.left", "Array" }, { "front.right", "Array" }, { "rear.left", "Array" }, { "usb", "USB" } },
            { "Array (front.left)", "Array (front.right)", "Array (rear.left)", "USB" } },
        { "no two alike", { { "a", "One" }, { "b", "Two" } }, { "One", "Two" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(MicrophoneMenu::labels(c.devices), c.labels) << c.what;
}

class MicrophoneMenuPanel : public VoicePanelFixture {
};

// The panel's menu tells two sources of one description apart, names each whole in its tool tip,
// and keeps the choice on its source, whatever the list does around it.
TEST_F(MicrophoneMenuPanel, AChoiceAmongAlikeSourcesKeepsToItsSource)
{
    capture.devices = { { usbA, QStringLiteral("USB Audio") }, { usbB, QStringLiteral("USB Audio") } };
    panel->show();
    MicrophoneMenu* menu = panel->micPopup();
    ASSERT_EQ(menu->count(), 3);
    EXPECT_NE(menu->itemText(1), menu->itemText(2));
    EXPECT_TRUE(menu->itemData(2, Qt::ToolTipRole).toString().contains(usbB));

    menu->setCurrentIndex(2);
    Q_EMIT menu->activated(2);
    EXPECT_EQ(service->recorder().selectedDeviceUID(), usbB);
    EXPECT_EQ(menu->toolTip(), QStringLiteral("USB Audio (200901010002)\n") + usbB);

    // Another one plugged in ahead of it, then the first one of the two unplugged.
    capture.setDevices({ { QStringLiteral("mic"), QStringLiteral("Built-in Microphone") }, capture.devices[0], capture.devices[1] });
    ASSERT_TRUE(TestWait::until([&] { return menu->count() == 4; }));
    EXPECT_EQ(menu->currentData().toString(), usbB);
    capture.setDevices({ capture.devices[0], capture.devices[2] });
    ASSERT_TRUE(TestWait::until([&] { return menu->count() == 3; }));
    EXPECT_EQ(menu->currentData().toString(), usbB);
    EXPECT_EQ(menu->currentText(), QStringLiteral("USB Audio")) << "alone, it reads as its description";
    EXPECT_EQ(menu->toolTip(), QStringLiteral("USB Audio"));
    EXPECT_EQ(service->recorder().selectedDeviceUID(), usbB);
}
