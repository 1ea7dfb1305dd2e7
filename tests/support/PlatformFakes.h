/*
 * Fake platform facilities for tests. Each constructor installs the fake as the shared facility,
 * and its destructor sets the shared one to null rather than restoring an earlier one. Public
 * fields script the answers, such as refusals, held keys and permissions. Other fields record what
 * the code under test asked for, such as keystrokes, writes, activations and posts. Completions
 * are either called at once or stored for the test to finish by hand.
 */
#pragma once

#include <atomic>

#include "Platform/HotkeyRegistrar.h"
#include "Platform/KeyInjector.h"
#include "Platform/KeyboardLayout.h"
#include "Platform/Notifications.h"
#include "Platform/Pasteboard.h"
#include "Platform/Permissions.h"
#include "Platform/Workspace.h"

#include <QMap>

#include <map>
#include <set>
#include <vector>

// Each fake installs itself as the shared facility while it lives.

class FakeHotkeyRegistrar final : public HotkeyRegistrar {
public:
    FakeHotkeyRegistrar() { HotkeyRegistrar::setShared(this); }
    ~FakeHotkeyRegistrar() override { HotkeyRegistrar::setShared(nullptr); }

    // Ordered so that it can be kept in the taken set.
    struct Combination {
        quint32 keyCode;
        HotkeyModifiers modifiers;
        auto operator<=>(const Combination& o) const
        {
            // Packs the modifiers into one number, command 8, option 4, control 2, shift 1;
            // command with shift gives 9, so ordering compares the key code first and then this
            // number.
            auto bits = [](HotkeyModifiers m) { return m.command * 8 + m.option * 4 + m.control * 2 + m.shift; };
            return std::pair(keyCode, bits(modifiers)) <=> std::pair(o.keyCode, bits(o.modifiers));
        }
        // Declared separately because a user-written operator<=> does not supply operator==.
        bool operator==(const Combination& o) const = default;
    };

    std::optional<HotkeyKey> key(quint32 carbonKeyCode) const override;
    HotkeyRegistrationPtr registerHotkey(HotkeyKey key, HotkeyModifiers modifiers) override;
    // The same flag also makes registerHotkey refuse everything.
    bool hasDisplay() const override { return display; }
    HotkeyScope scope() const override { return heldScope; }
    QString mechanismDescription() const override { return mechanism; }

    // Presses a combination: every live registration of it fires. False when none is live.
    bool press(quint32 keyCode, HotkeyModifiers modifiers);
    std::vector<Combination> live() const;
    bool isLive(quint32 keyCode, HotkeyModifiers modifiers) const;

    std::set<quint32> unknownKeys { 0xFF };  // codes key() does not know
    std::set<Combination> taken;            // combinations another program holds
    bool display = true;                    // false: every registration is refused
    HotkeyScope heldScope = HotkeyScope::everywhere;
    QString mechanism;                      // how it says it holds the keys
    // Never decremented when a registration ends.
    int registrations = 0;                  // successful registerHotkey calls

private:
    class Registration;
    // Not owned; each Registration adds and removes itself.
    std::vector<Registration*> m_live;
};

class FakeKeyInjector final : public KeyInjector {
public:
    FakeKeyInjector() { KeyInjector::setShared(this); }
    ~FakeKeyInjector() override { KeyInjector::setShared(nullptr); }
    bool sendKeystroke(Keystroke keystroke) override
    {
        sent.push_back(keystroke);
        // The keystroke is recorded even when it is refused.
        return !refuses;
    }
    void afterKeysReleased(int timeoutMs, std::function<void()> done) override
    {
        // With no keys held the completion runs synchronously inside this call; otherwise it waits
        // for release(), and the timeout is recorded but never enforced.
        if (!keysHeld) {
            done();
            return;
        }
        releaseTimeoutMs = timeoutMs;
        waitingForRelease.push_back(std::move(done));
    }
    // Lets go of the held keys: every wait ends.
    void release()
    {
        keysHeld = false;
        // Moving the list out first keeps the loop valid if a completion queues a new wait, and
        // leaves waitingForRelease empty.
        auto waiting = std::move(waitingForRelease);
        for (auto& done : waiting)
            done();
    }
    std::vector<Keystroke> sent;
    bool keysHeld = false; // keys down: afterKeysReleased waits for release()
    bool refuses = false; // sendKeystroke reaches no window (and says so)
    std::vector<std::function<void()>> waitingForRelease;
    int releaseTimeoutMs = 0;
};

class FakeWorkspace final : public Workspace {
public:
    FakeWorkspace() { Workspace::setShared(this); }
    ~FakeWorkspace() override { Workspace::setShared(nullptr); }

    std::optional<RunningApplication> frontmostApplication() override { return front; }
    QString ownBundleIdentifier() const override { return ownID; }
    std::optional<RunningApplication> runningApplication(const QString& bundleID) override
    {
        // Searched newest first, so the latest-started app wins when several share a bundle ID.
        for (auto it = running.rbegin(); it != running.rend(); ++it)
            if (it->bundleID == bundleID)
                return *it;
        return std::nullopt;
    }
    std::optional<RunningApplication> applicationOfWindow(quint32 window) override
    {
        // Here the first match in list order wins.
        for (const auto& app : running)
            if (app.window == window)
                return app;
        return std::nullopt;
    }
    bool activate(const RunningApplication& application) override
    {
        activated.push_back(application);
        // Always reports success; a refused activation is still recorded, and only front stays
        // unchanged.
        if (!refuseActivation)
            front = application;
        return true;
    }

    // window defaults to the pid.
    static RunningApplication app(const QString& id, qint64 pid, const QString& wmClass = QString(), quint32 window = 0)
    {
        // app("x", 42) gives the class "x" and window 42.
        return RunningApplication { pid, id, wmClass.isEmpty() ? id : wmClass, window ? window : quint32(pid) };
    }

    std::optional<RunningApplication> front;
    QString ownID = QStringLiteral("com.Veskel.Veskel.test");
    std::vector<RunningApplication> running; // oldest window first
    std::vector<RunningApplication> activated;
    bool refuseActivation = false; // the window manager keeps the active window
};

// Records every write; flavours() shows what the clipboard holds now.
class FakePasteboard final : public Pasteboard {
public:
    FakePasteboard() { Pasteboard::setGeneral(this); }
    ~FakePasteboard() override { Pasteboard::setGeneral(nullptr); }

    int clearContents() override
    {
        ops.push_back(QStringLiteral("clear"));
        m_flavours.clear();
        // Only clears bump the change count, returning 1, 2, and so on; writes leave it unchanged.
        return ++m_changes;
    }
    bool setString(const QString& text, PasteboardType type) override { return write(type, text.toUtf8()); }
    bool setData(const std::optional<QByteArray>& data, PasteboardType type) override
    {
        // An empty optional fails without recording an op.
        return data ? write(type, *data) : false;
    }
    bool setPropertyList(const QStringList& list, PasteboardType type) override
    {
        // Kept even when the write fails.
        lastList = list;
        return write(type, list.join(QLatin1Char('\n')).toUtf8());
    }
    bool copyTextToSelection() override
    {
        // Fails and leaves selection unchanged when no string flavour is held.
        const auto it = m_flavours.find(PasteboardType::string);
        if (it == m_flavours.end())
            return false;
        selection = QString::fromUtf8(it->second);
        return true;
    }

    const std::map<PasteboardType, QByteArray>& flavours() const { return m_flavours; }
    QString text(PasteboardType type) const
    {
        auto it = m_flavours.find(type);
        return it == m_flavours.end() ? QString() : QString::fromUtf8(it->second);
    }

    std::vector<QString> ops; // "clear" and the MIME type of each write, in order
    QStringList lastList;
    std::optional<QString> selection; // the primary selection, once offered
    bool failWrites = false;

private:
    bool write(PasteboardType type, const QByteArray& bytes)
    {
        // Recorded before the failure check, so failed writes still appear in ops.
        ops.push_back(mimeType(type));
        if (failWrites)
            return false;
        // Replaces only this type's bytes; other flavours remain until clearContents.
        m_flavours[type] = bytes;
        return true;
    }
    std::map<PasteboardType, QByteArray> m_flavours;
    int m_changes = 0;
};

class FakePermissions final : public Permissions {
public:
    FakePermissions() { Permissions::setShared(this); }
    ~FakePermissions() override { Permissions::setShared(nullptr); }

    bool isAccessibilityTrusted() override { return accessibility; }
    bool requestAccessibility() override
    {
        ++accessibilityPrompts;
        // Requests are counted but never change the answer.
        return accessibility;
    }
    bool isScreenRecordingGranted() override { return screenRecording; }
    bool requestScreenRecording() override
    {
        ++screenRecordingRequests;
        return screenRecording;
    }
    MicrophoneAuthorization microphoneAuthorization() override
    {
        ++microphoneChecks;
        // The hook may run on whatever thread checks, which is why microphoneChecks is atomic.
        if (onMicrophoneCheck)
            onMicrophoneCheck(); // a test may hold the check here, as a slow sound server does
        return microphone;
    }
    // The test answers by calling pendingMicrophone; a second request replaces the first.
    void requestMicrophone(std::function<void(bool)> completion) override { pendingMicrophone = std::move(completion); }
    bool openSettingsPane(SettingsPane pane) override
    {
        opened.push_back(pane);
        // The pane is recorded whether or not it opens; paneOpens decides the reported result.
        return paneOpens;
    }

    bool accessibility = true;
    bool screenRecording = true;
    MicrophoneAuthorization microphone = MicrophoneAuthorization::authorized;
    bool paneOpens = false;
    int accessibilityPrompts = 0;
    int screenRecordingRequests = 0;
    std::function<void(bool)> pendingMicrophone;
    std::vector<SettingsPane> opened;
    std::function<void()> onMicrophoneCheck; // set before the checks start
    std::atomic<int> microphoneChecks { 0 };
};

class FakeNotifications final : public Notifications {
public:
    FakeNotifications() { Notifications::setShared(this); }
    ~FakeNotifications() override { Notifications::setShared(nullptr); }

    struct Posted {
        QString title, body;
        QVariantMap userInfo;
    };
    void requestAuthorization(std::function<void(bool, const std::optional<QString>&)> completion) override
    {
        // Answers synchronously with the scripted grant and error.
        completion(granted, authorizationError);
    }
    void post(const QString& title, const QString& body, const QVariantMap& userInfo, ErrorHandler completion) override
    {
        posted.push_back({ title, body, userInfo });
        if (userInfo.contains(QString::fromLatin1(tagKey)))
            tagged.push_back({ userInfo.value(QString::fromLatin1(tagKey)).toString(), title });
        // Called synchronously, with the same scripted error for every post.
        completion(deliveryError);
    }
    void setClickHandler(ClickHandler handler) override { clickHandler = std::move(handler); }
    void withdraw(const QString& tag) override
    {
        // Logged as a tag with an empty title, so shownTagged treats the notice as gone.
        tagged.push_back({ tag, QString() });
        withdrawn.push_back(tag);
    }
    // The title of the notice with the tag on screen now; empty when none is.
    QString shownTagged(const QString& tag) const
    {
        // The latest entry for the tag wins: a post then a withdrawal gives empty, and a
        // withdrawal then a post gives the title.
        for (auto it = tagged.rbegin(); it != tagged.rend(); ++it)
            if (it->first == tag)
                return it->second;
        return {};
    }

    bool granted = true;
    std::optional<QString> authorizationError;
    std::optional<QString> deliveryError;
    std::vector<Posted> posted;
    // Tagged posts (tag, title) and withdrawals (tag, empty), in order.
    std::vector<std::pair<QString, QString>> tagged;
    std::vector<QString> withdrawn; // tags, in order
    ClickHandler clickHandler;
};

class FakeKeyboardLayout final : public KeyboardLayout {
public:
    FakeKeyboardLayout() { KeyboardLayout::setShared(this); }
    ~FakeKeyboardLayout() override { KeyboardLayout::setShared(nullptr); }
    std::optional<QString> characters(quint32 carbonKeyCode) override
    {
        if (!available)
            return std::nullopt;
        // An absent key gives an empty string, not nullopt; only available = false gives nullopt.
        return keys.value(carbonKeyCode);
    }
    std::optional<QString> keysymName(quint32 carbonKeyCode) override
    {
        // Unlike characters(), an absent keysym gives nullopt.
        if (!available || !keysyms.contains(carbonKeyCode))
            return std::nullopt;
        return keysyms.value(carbonKeyCode);
    }
    bool available = true;
    QMap<quint32, QString> keys; // absent keys type nothing
    QMap<quint32, QString> keysyms; // keysym names; absent keys have none
};
