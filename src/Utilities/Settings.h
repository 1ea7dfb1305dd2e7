#pragma once

#include "Foundation/Clock.h"
#include "Utilities/SecretStore.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class KeyValueStore;

enum class PasteMode { plain, rich };
inline constexpr std::array<PasteMode, 2> allPasteModes { PasteMode::plain, PasteMode::rich };
QString rawValue(PasteMode mode);
std::optional<PasteMode> pasteModeFromRawValue(const QString& text);

// Tags every recorded token count and cost; never stored by value.
enum class AIUsageCategory { chat, indexing, transcription };

// The AI cost of one day or one month, in US dollars.
struct AICostHistoryEntry {
    double chatCostUSD = 0;
    double indexingCostUSD = 0;
    double transcriptionCostUSD = 0;

    double totalCostUSD() const { return chatCostUSD + indexingCostUSD + transcriptionCostUSD; }
    static AICostHistoryEntry zero() { return {}; }
    void addCost(double amount, AIUsageCategory category);
    bool operator==(const AICostHistoryEntry&) const = default;

    QJsonObject toJson() const;
    // "chatCostUSD" and "indexingCostUSD" are required, "transcriptionCostUSD" may be missing.
    static std::optional<AICostHistoryEntry> fromJson(const QJsonValue& value);
};
using AICostHistory = std::map<QString, AICostHistoryEntry>;

// Typed access to everything the program remembers between runs apart from the database. Every
// property reads or writes the backing store on each access; only the device token is kept in
// memory (see veskelDeviceToken). Stored values of the wrong type or out of range read as the
// default or the clamped value.
class Settings {
public:
    enum class CaptureMode { voiceMemo, meetingRecording, liveAI };
    static constexpr std::array<CaptureMode, 3> allCaptureModes { CaptureMode::voiceMemo,
        CaptureMode::meetingRecording, CaptureMode::liveAI };
    static bool streamsRealtime(CaptureMode mode) { return mode != CaptureMode::meetingRecording; }
    static bool capturesSystemAudio(CaptureMode mode) { return mode != CaptureMode::voiceMemo; }
    static QString rawValue(CaptureMode mode); // "transcribe", "systemAudio", "liveAI"
    static std::optional<CaptureMode> captureModeFromRawValue(const QString& text);

    enum class OnboardingState { undetermined = 0, pending = 1, completed = 2 };
    struct LaunchOnboarding {
        OnboardingState state;
        bool showOnboarding;
        bool operator==(const LaunchOnboarding&) const = default;
    };
    // The state to keep at this launch and whether the onboarding wizard is shown.
    static LaunchOnboarding resolvedForLaunch(OnboardingState current, bool hasExistingData);

    // Modifier bits of shortcuts.
    static constexpr quint64 shiftKeyMask = 0x20000;
    static constexpr quint64 controlKeyMask = 0x40000;
    static constexpr quint64 optionKeyMask = 0x80000;
    static constexpr quint64 commandKeyMask = 0x100000;

    struct Keys {
        Keys() = delete;
        // The keys copied once from the standard store into the suite, in copy order.
        static const QStringList& migratableValues();
    };
    static constexpr const char* migrationFlagKey = "didMigrateLegacyDefaultsToSharedSuite";
    static constexpr const char* deviceTokenKey = "veskelDeviceToken";
    static constexpr const char* keychainService = "com.veskel.desktop";

    // Defaults that are not plain constants.
    struct Defaults {
        Defaults() = delete;
        static QString veskelServerURL();
        static QString aiAssistSystemPrompt();
        static QString transcriptionSummarisationPrompt();
    };

    // Settings on the given store and secret store; no legacy copy. Seeds the cost history.
    Settings(std::shared_ptr<KeyValueStore> defaults, std::shared_ptr<SecretStore> secrets,
        Clock& clock = Clock::shared());
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // The program's own settings: the build's suite (else the standard store) with the keychain,
    // after the one-time legacy copy. Under XCTestConfigurationFilePath: the standard store and
    // in-memory secrets, no copy.
    static std::unique_ptr<Settings> createForProcess();
    static Settings& shared();
    // Tests install their own instance (nullptr restores the process's own). Not owned.
    static void setShared(Settings* settings);

    // Copies each migratable key that `to` lacks and `from` holds, once per `to`.
    static void migrateLegacyDefaultsIfNeeded(const KeyValueStore& from, KeyValueStore& to);

    KeyValueStore& defaults() const { return *m_defaults; }
    SecretStore& secretStore() const { return *m_secrets; }
    // Held around every read-modify-write of the usage ledger and cost history. Recursive, so a
    // ledger update may call recordAICostHistory while holding it.
    std::recursive_mutex& usageMutex() const { return m_usageMutex; }

    // Shortcuts.
    int hotkeyKeyCode() const;
    void setHotkeyKeyCode(int value);
    quint64 hotkeyModifiers() const;
    void setHotkeyModifiers(quint64 value);
    int voiceHotkeyKeyCode() const;
    void setVoiceHotkeyKeyCode(int value);
    quint64 voiceHotkeyModifiers() const;
    void setVoiceHotkeyModifiers(quint64 value);
    int voicePasteHotkeyKeyCode() const;
    void setVoicePasteHotkeyKeyCode(int value);
    quint64 voicePasteHotkeyModifiers() const;
    void setVoicePasteHotkeyModifiers(quint64 value);

    // General.
    bool launchAtLogin() const;
    void setLaunchAtLogin(bool value);
    bool didAutoEnrollLaunchAtLogin() const;
    void setDidAutoEnrollLaunchAtLogin(bool value);
    bool meetingDetectionEnabled() const;
    void setMeetingDetectionEnabled(bool value);
    int meetingPromptSnoozeMinutes() const;
    // Seconds since 1970; none when not snoozed. None is stored as 0.
    std::optional<double> meetingPromptSnoozeUntil() const;
    void setMeetingPromptSnoozeUntil(std::optional<double> secondsSince1970);
    CaptureMode captureMode() const;
    void setCaptureMode(CaptureMode mode);
    PasteMode defaultPasteMode() const;
    void setDefaultPasteMode(PasteMode mode);

    // Onboarding.
    OnboardingState onboardingState() const;
    void setOnboardingState(OnboardingState state);
    std::optional<int> onboardingResumeStepRawValue() const;
    void setOnboardingResumeStepRawValue(std::optional<int> step);
    std::optional<bool> onboardingInterviewInterested() const;
    void setOnboardingInterviewInterested(std::optional<bool> interested);

    // Service.
    QString veskelServerURLString() const;
    // Trimmed of blanks and slashes; empty text or the build default removes the override.
    void setVeskelServerURLString(const QString& text);
    QUrl veskelServerURL() const;
    QUrl veskelAPIBaseURL() const;
    // Scheme "ws" for an "http" root, "wss" otherwise; none when that is no valid address.
    std::optional<QUrl> veskelRealtimeBaseURL() const;
    std::optional<QString> veskelRealtimeMode() const;
    void setVeskelRealtimeMode(const std::optional<QString>& mode);
    // The device token is read from the secret store once and then kept in memory; writes and
    // removals update the memory copy, and every store call runs on one secret-store thread.
    // While a background load (loadVeskelDeviceToken) runs, this answers empty without waiting.
    QString veskelDeviceToken() const;
    // Stores the token (empty text removes the entry) and waits for the store. A refused write keeps
    // the memory copy as it was, except when no keyring service runs (SecretStore::isNoService):
    // the token is then kept in memory for this run only. A removal clears the memory copy
    // whatever the store answers.
    SecretStore::Status setVeskelDeviceToken(const QString& token);
    // The same without waiting: the memory copy of a removal is cleared at once, and completion
    // runs on the main thread once the store has answered.
    void setVeskelDeviceTokenAsync(const QString& token, std::function<void(const SecretStore::Status&)> completion = {});
    // Reads the stored token on the secret-store thread unless it is known already; onLoaded runs
    // on the main thread once the token is known. A read the keyring gives no answer to in time
    // (an unlock prompt or an access approval still open, or a slow keyring) waits for the
    // keyring's own answer to that same read, however long it takes: onNoAnswer runs on the main
    // thread when the wait starts (keyringWait tells what it waits for), and onLoaded still waits.
    // A read the keyring answers while staying locked (its unlock prompt cancelled, at once or
    // after the wait) leaves the token unknown: onLocked runs on the main thread, onLoaded still
    // waits, and nothing reads again until the next load (or sign-in) asks.
    void loadVeskelDeviceToken(std::function<void()> onLoaded = {}, std::function<void()> onNoAnswer = {},
        std::function<void()> onLocked = {});
    // Where the memory copy of the token stands.
    enum class DeviceTokenState { unread, reading, waitingForKeyring, keyringLocked, known };
    DeviceTokenState deviceTokenState() const;
    // What the read in wait (waitingForKeyring) waits for.
    SecretStore::Wait keyringWait() const;
    // A token the keyring gave no answer to is kept in memory until the keyring answers that write.
    bool isDeviceTokenSavePending() const;
    // The token is held in memory only, as no keyring service runs: it is gone after a quit.
    bool isDeviceTokenSessionOnly() const;
    // The last sign-in stored lived in memory only (no keyring service ran): a later launch finds
    // none and says why. Not the token: only that there was one.
    bool signInHeldForSessionOnly() const;
    void setSignInHeldForSessionOnly(bool value);
    // Runs fn on the main thread once no save waits for the keyring any more: with the store's
    // answer to the waiting save, or success when it was replaced or there was none.
    void whenDeviceTokenSaveSettled(std::function<void(const SecretStore::Status&)> fn);
    bool isAIEnabled() const;

    // Voice and AI.
    int voiceSessionMaxAgeSeconds() const;
    QString aiAssistSystemPrompt() const;
    int ragMaxOutputTokens() const;
    QString reasoningEffort() const;
    bool transcriptionAutoSummariseEnabled() const;
    QString transcriptionSummarisationPrompt() const;
    bool voiceMemoAIRewriteEnabled() const;
    void setVoiceMemoAIRewriteEnabled(bool value);
    QString voiceMemoRewriteInstructions() const;
    void setVoiceMemoRewriteInstructions(const QString& text);

    // Usage ledger.
    QString costTrackingDate() const;
    void setCostTrackingDate(const QString& value);
    qint64 tokensInputToday() const;
    void setTokensInputToday(qint64 value);
    qint64 tokensOutputToday() const;
    void setTokensOutputToday(qint64 value);
    qint64 tokensCachedInputToday() const;
    void setTokensCachedInputToday(qint64 value);
    qint64 chatTokensInputToday() const;
    void setChatTokensInputToday(qint64 value);
    qint64 chatTokensCachedInputToday() const;
    void setChatTokensCachedInputToday(qint64 value);
    qint64 chatTokensOutputToday() const;
    void setChatTokensOutputToday(qint64 value);
    double chatCostTodayUSD() const;
    void setChatCostTodayUSD(double value);
    qint64 indexingTokensInputToday() const;
    void setIndexingTokensInputToday(qint64 value);
    qint64 indexingTokensCachedInputToday() const;
    void setIndexingTokensCachedInputToday(qint64 value);
    qint64 indexingTokensOutputToday() const;
    void setIndexingTokensOutputToday(qint64 value);
    double indexingCostTodayUSD() const;
    void setIndexingCostTodayUSD(double value);
    double transcriptionCostTodayUSD() const;
    void setTranscriptionCostTodayUSD(double value);
    qint64 tokensTotalInput() const;
    void setTokensTotalInput(qint64 value);
    qint64 tokensTotalOutput() const;
    void setTokensTotalOutput(qint64 value);
    qint64 tokensTotalCachedInput() const;
    void setTokensTotalCachedInput(qint64 value);
    qint64 chatTokensTotalInput() const;
    void setChatTokensTotalInput(qint64 value);
    qint64 chatTokensTotalCachedInput() const;
    void setChatTokensTotalCachedInput(qint64 value);
    qint64 chatTokensTotalOutput() const;
    void setChatTokensTotalOutput(qint64 value);
    double chatCostTotalUSD() const;
    void setChatCostTotalUSD(double value);
    qint64 indexingTokensTotalInput() const;
    void setIndexingTokensTotalInput(qint64 value);
    qint64 indexingTokensTotalCachedInput() const;
    void setIndexingTokensTotalCachedInput(qint64 value);
    qint64 indexingTokensTotalOutput() const;
    void setIndexingTokensTotalOutput(qint64 value);
    double indexingCostTotalUSD() const;
    void setIndexingCostTotalUSD(double value);
    double transcriptionCostTotalUSD() const;
    void setTranscriptionCostTotalUSD(double value);

    // Cost history: adds costUSD of category to the day and month of date (local time).
    void recordAICostHistory(AIUsageCategory category, double costUSD, const QDateTime& date);
    AICostHistory dailyCostHistory() const;
    AICostHistory monthlyCostHistory() const;
    static constexpr int maxDailyEntries = 180;
    static constexpr int maxMonthlyEntries = 36;

    // Day and month keys ("yyyy-MM-dd", "yyyy-MM"), Gregorian and ASCII in the local time zone.
    static QString todayString(const Clock& clock = Clock::shared());
    static QString dayString(const QDateTime& date);
    static QString monthString(const QDateTime& date);
    static AICostHistory loadCostHistory(const QByteArray& bytes);
    static QByteArray encodeCostHistory(const AICostHistory& history);
    static AICostHistory prune(AICostHistory history, int maxEntries);

private:
    void seedCurrentCostHistoryIfNeeded();
    QByteArray aiDailyCostHistoryData() const;
    QByteArray aiMonthlyCostHistoryData() const;

public:
    struct DeviceToken; // defined in the source file

private:
    std::shared_ptr<KeyValueStore> m_defaults;
    std::shared_ptr<SecretStore> m_secrets;
    std::shared_ptr<DeviceToken> m_deviceToken;
    Clock& m_clock;
    mutable std::recursive_mutex m_usageMutex;
};
