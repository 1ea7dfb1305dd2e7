#include "FakeDesktopPortal.h"
#include "Foundation/NotificationCenter.h"
#include "Platform/SessionPlatform.h"
#include "Platform/Wayland/PortalShortcutRegistrar.h"
#include "PlatformFakes.h"
#include "ScopedSettings.h"
#include "TestWait.h"
#include "UI/Preferences/HotkeyPrefsView.h"
#include "UI/Preferences/ShortcutHoldingBox.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {
// A registrar whose shortcuts work only in X11 windows until the user lets the desktop hold them.
class ConsentingRegistrar final : public HotkeyRegistrar {
public:
    ConsentingRegistrar() { HotkeyRegistrar::setShared(this); }
    ~ConsentingRegistrar() override { HotkeyRegistrar::setShared(nullptr); }
    std::optional<HotkeyKey> key(quint32 code) const override { return HotkeyKey { code }; }
    HotkeyRegistrationPtr registerHotkey(HotkeyKey, HotkeyModifiers) override { return std::make_unique<HotkeyRegistration>(); }
    HotkeyScope scope() const override { return consent ? HotkeyScope::everywhere : HotkeyScope::x11WindowsOnly; }
    QString mechanismDescription() const override { return consent ? "Held by the desktop." : "Only in X11 windows."; }
    std::optional<HotkeyConsentOffer> consentOffer() const override { return HotkeyConsentOffer { "May the desktop hold them?", "Yes", "No more" }; }
    bool hasConsent() const override { return consent; }
    void setConsent(bool given) override { consent = given; }
    bool consent = false;
};
} // namespace

// The Hotkey pane tells how the shortcuts are held; live shortcuts that act only in X11 windows
// say so; the one button gives the consent (the shortcuts are registered again at once) and then
// takes it back.
TEST(ShortcutHolding, ThePaneTellsHowShortcutsAreHeldAndTheButtonGivesAndTakesBackTheConsent)
{
    ScopedSettings settings;
    ConsentingRegistrar registrar;
    QObject observer;
    int reregistrations = 0;
    NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange), &observer,
        [&](const QVariantMap&) { ++reregistrations; });
    HotkeyPrefsView pane;
    pane.setFailureQuery([](KeyRecorderView::Binding) { return HotkeyFailure::none; });
    ShortcutHoldingBox* box = pane.holdingBox();
    EXPECT_EQ(box->descriptionLabel()->text(), "Only in X11 windows.");
    EXPECT_EQ(box->questionLabel()->text(), "May the desktop hold them?");
    EXPECT_EQ(box->consentButton()->text(), "Yes");
    for (auto binding : { KeyRecorderView::Binding::voice, KeyRecorderView::Binding::voicePaste, KeyRecorderView::Binding::history })
        EXPECT_EQ(pane.statusNote(binding)->text(), "Active only while an X11 window is in front.");

    QTest::mouseClick(box->consentButton(), Qt::LeftButton);
    EXPECT_TRUE(registrar.consent);
    EXPECT_EQ(reregistrations, 1);
    EXPECT_EQ(box->descriptionLabel()->text(), "Held by the desktop.");
    EXPECT_TRUE(box->questionLabel()->isHidden());
    EXPECT_EQ(box->consentButton()->text(), "No more");
    EXPECT_TRUE(pane.statusNote(KeyRecorderView::Binding::voice)->text().isEmpty());

    QTest::mouseClick(box->consentButton(), Qt::LeftButton);
    EXPECT_FALSE(registrar.consent);
    EXPECT_EQ(reregistrations, 2);
    EXPECT_EQ(box->consentButton()->text(), "Yes");
}

// Where the registrar asks nothing (X11 sessions), the box shows no button.
TEST(ShortcutHolding, NoButtonWhereNoConsentIsAsked)
{
    FakeHotkeyRegistrar registrar;
    ShortcutHoldingBox box;
    EXPECT_TRUE(box.consentButton()->isHidden());
    EXPECT_TRUE(box.questionLabel()->isHidden());
}

// Where the paste needs the user's leave that an installed copy would not (KDE without the menu
// entry), the pane says what to do; elsewhere it says nothing of the paste.
TEST(ShortcutHolding, ThePaneTellsWhatToDoWhereThePasteAsksFirst)
{
    ScopedSettings settings;
    FakeHotkeyRegistrar registrar;
    {
        HotkeyPrefsView pane;
        EXPECT_TRUE(pane.pasteAdviceLabel()->isHidden());
    }
    SessionPlatform::setPasteAdvice(QString::fromUtf8(SessionPlatform::kdeWithoutEntryAdvice));
    HotkeyPrefsView pane;
    SessionPlatform::setPasteAdvice(QString());
    EXPECT_FALSE(pane.pasteAdviceLabel()->isHidden());
    EXPECT_TRUE(pane.pasteAdviceLabel()->text().contains(QStringLiteral("install Brinvo (make install)")))
        << pane.pasteAdviceLabel()->text().toStdString();
}

// The pane open while the desktop answers the portal's bind: a refused bind is told in place of
// "held by the desktop's service", with the consent the fallback asks for.
TEST(ShortcutHolding, ARefusedPortalBindIsToldAndTheFallbacksConsentOffered)
{
    ScopedSettings settings;
    FakeKeyboardLayout layout;
    layout.keysyms = { { 49, QStringLiteral("space") } };
    ConsentingRegistrar fallback;
    FakeDesktopPortal portal;
    ASSERT_TRUE(portal.isRunning()) << "no private bus";
    FakeDesktopPortal::Script script;
    script.bindResponse = 2;
    portal.setScript(script);
    PortalShortcutRegistrar registrar(fallback, QStringLiteral("com.example.Brinvo"), portal.bus());
    ASSERT_TRUE(registrar.open(30000));
    HotkeyRegistrar::setShared(&registrar);
    HotkeyPrefsView pane;
    pane.setFailureQuery([](KeyRecorderView::Binding) { return HotkeyFailure::none; });
    ShortcutHoldingBox* box = pane.holdingBox();
    EXPECT_TRUE(box->consentButton()->isHidden());

    auto voice = registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { 49 }, { .control = true });
    ASSERT_TRUE(voice);
    ASSERT_TRUE(TestWait::until([&] { return !box->consentButton()->isHidden(); }, 30000))
        << box->descriptionLabel()->text().toStdString();
    const QString text = box->descriptionLabel()->text();
    EXPECT_FALSE(text.contains(QLatin1String("Held by the desktop's global shortcuts service"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("did not take"))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QLatin1String("Only in X11 windows."))) << text.toStdString();
    EXPECT_EQ(box->consentButton()->text(), "Yes");
    EXPECT_EQ(pane.statusNote(KeyRecorderView::Binding::voice)->text(), "Active only while an X11 window is in front.");
    HotkeyRegistrar::setShared(&fallback);
}
