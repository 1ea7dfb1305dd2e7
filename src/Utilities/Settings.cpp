/*
 * Keeps the program's settings in a key-value store and one secret, the device token, in a
 * separate secret store. Each getter returns a default when its key is absent, and some clamp or
 * check the stored value. Every secret-store call runs on one serial queue. The token's memory
 * copy lives in a shared DeviceToken guarded by its own mutex; generation and read counters stop
 * late store answers from overwriting newer changes, and callbacks are posted to the main thread.
 * createForProcess picks the stores, copies legacy keys once and starts the token read. AI costs
 * are also filed per day and per month as compact JSON maps, pruned to a fixed count of the newest
 * periods under m_usageMutex.
 */
#include "Utilities/Settings.h"

#include "Foundation/MainThread.h"
#include "Foundation/SerialQueue.h"
#include "Utilities/Prompts.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/KeychainSecretStore.h"
#include "Utilities/MemorySecretStore.h"

#include <QJsonDocument>
#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <limits>

Q_LOGGING_CATEGORY(lcSettings, "Settings")

namespace {

// Set by setShared. While it is non-null, shared() returns it instead of the process instance. The
// atomic only makes the pointer read whole on any thread; the pointed object's lifetime stays with
// whoever set it.
std::atomic<Settings*> g_override { nullptr };

// Every secret-store call of the settings runs here, in the order it was asked for.
SerialQueue& secretQueue()
{
    // Allocated with new and never deleted, so queued work and late store callbacks that still
    // refer to it do not meet a destroyed queue while the process exits.
    static SerialQueue* queue = new SerialQueue(QStringLiteral("com.veskel.settings.secrets"));
    return *queue;
}

int boundedInt(qint64 v)
{
    // Clamps instead of wrapping: a stored 5000000000 becomes 2147483647, and a stored -5000000000
    // becomes the int minimum.
    return static_cast<int>(std::clamp<qint64>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

QString trimmedOfBlanks(const QString& text)
{
    return text.trimmed();
}

QString trimmedOfSlashes(QString text)
{
    while (text.startsWith(QLatin1Char('/')))
        text.remove(0, 1);
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

// A text that parses as an absolute address with a host.
std::optional<QUrl> validAddress(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    // The URL needs both a scheme and a host. Text with no scheme, such as "host.example", parses
    // as a bare path and is refused.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

// The scheme exactly as written (QUrl lower-cases it).
QString writtenScheme(const QString& text)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    return colon > 0 ? text.left(colon) : QString();
}

} // namespace

// --- value types ---------------------------------------------------------------------------

QString rawValue(PasteMode mode)
{
    // Any mode other than rich is written as "plain".
    return mode == PasteMode::rich ? QStringLiteral("rich") : QStringLiteral("plain");
}

std::optional<PasteMode> pasteModeFromRawValue(const QString& text)
{
    // Inverts rawValue by trying every mode in allPasteModes. Unknown text gives nullopt, so
    // callers choose their own fallback.
    for (PasteMode m : allPasteModes)
        if (rawValue(m) == text)
            return m;
    return std::nullopt;
}

void AICostHistoryEntry::addCost(double amount, AIUsageCategory category)
{
    // The amount goes into the bucket for its category as given; its sign is not checked.
    switch (category) {
    case AIUsageCategory::chat:
        chatCostUSD += amount;
        break;
    case AIUsageCategory::indexing:
        indexingCostUSD += amount;
        break;
    case AIUsageCategory::transcription:
        transcriptionCostUSD += amount;
        break;
    }
}

QJsonObject AICostHistoryEntry::toJson() const
{
    return { { QStringLiteral("chatCostUSD"), chatCostUSD },
        { QStringLiteral("indexingCostUSD"), indexingCostUSD },
        { QStringLiteral("transcriptionCostUSD"), transcriptionCostUSD } };
}

std::optional<AICostHistoryEntry> AICostHistoryEntry::fromJson(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue chat = o.value(QStringLiteral("chatCostUSD"));
    const QJsonValue indexing = o.value(QStringLiteral("indexingCostUSD"));
    const QJsonValue transcription = o.value(QStringLiteral("transcriptionCostUSD"));
    if (!chat.isDouble() || !indexing.isDouble() || !(transcription.isUndefined() || transcription.isDouble()))
        return std::nullopt;
    return AICostHistoryEntry { chat.toDouble(), indexing.toDouble(), transcription.toDouble(0) };
}

QString Settings::rawValue(CaptureMode mode)
{
    // The stored strings differ from the enum names; meetingRecording, for example, is saved as
    // "systemAudio". Renaming a string would leave earlier saved values unreadable, and
    // captureMode would then fall back to voiceMemo.
    switch (mode) {
    case CaptureMode::meetingRecording:
        return QStringLiteral("systemAudio");
    case CaptureMode::liveAI:
        return QStringLiteral("liveAI");
    case CaptureMode::voiceMemo:
        break;
    }
    // voiceMemo, and any value the switch does not list, is written as "transcribe".
    return QStringLiteral("transcribe");
}

std::optional<Settings::CaptureMode> Settings::captureModeFromRawValue(const QString& text)
{
    for (CaptureMode m : allCaptureModes)
        if (rawValue(m) == text)
            return m;
    return std::nullopt;
}

Settings::LaunchOnboarding Settings::resolvedForLaunch(OnboardingState current, bool hasExistingData)
{
    // An undetermined state with existing data counts as completed and is not shown. Without data
    // it becomes pending and is shown. The flag is true exactly when the result is pending;
    // completed, and any unlisted value, gives completed and false.
    switch (current) {
    case OnboardingState::undetermined:
        return hasExistingData ? LaunchOnboarding { OnboardingState::completed, false }
                               : LaunchOnboarding { OnboardingState::pending, true };
    case OnboardingState::pending:
        return { OnboardingState::pending, true };
    case OnboardingState::completed:
        break;
    }
    return { OnboardingState::completed, false };
}

// --- construction --------------------------------------------------------------------------

const QStringList& Settings::Keys::migratableValues()
{
    // Only these keys are copied from the legacy store into the suite by
    // migrateLegacyDefaultsIfNeeded. A key missing from this list stays behind in the legacy
    // store.
    static const QStringList keys {
        "hotkeyKeyCode", "hotkeyModifiers", "maxHistoryCount", "autoPurgeAgeDays", "excludedBundleIDs",
        "defaultPasteMode", "captureMode", "launchAtLogin", "didAutoEnrollLaunchAtLogin", "onboardingState",
        "onboardingResumeStep", "onboardingInterviewInterest", "veskelServerURL", "voiceSessionMaxAgeSeconds",
        "voicePasteHotkeyKeyCode", "voicePasteHotkeyModifiers", "chatHotkeyKeyCode", "chatHotkeyModifiers",
        "chatContextMessageLimit", "agenticMaxIterations", "agenticSearchEnabled", "ragTopK",
        "ragMaxContextChars", "ragMaxOutputTokens", "reasoningEffort", "aiAssistSystemPrompt",
        "transcriptionAutoSummariseEnabled", "transcriptionSummarisationPrompt", "voiceMemoAIRewriteEnabled",
        "voiceMemoRewriteInstructions", "maxConversationCount", "costTrackingDate", "tokensInputToday",
        "tokensOutputToday", "tokensCachedInputToday", "chatTokensInputToday", "chatTokensCachedInputToday",
        "chatTokensOutputToday", "chatCostTodayUSD", "indexingTokensInputToday",
        "indexingTokensCachedInputToday", "indexingTokensOutputToday", "indexingCostTodayUSD",
        "tokensTotalInput", "tokensTotalOutput", "tokensTotalCachedInput", "chatTokensTotalInput",
        "chatTokensTotalCachedInput", "chatTokensTotalOutput", "chatCostTotalUSD", "indexingTokensTotalInput",
        "indexingTokensTotalCachedInput", "indexingTokensTotalOutput", "indexingCostTotalUSD",
        "aiDailyCostHistoryData", "aiMonthlyCostHistoryData", "meetingDetectionEnabled",
        "meetingPromptSnoozeUntil", "meetingPromptSnoozeMinutes",
    };
    return keys;
}

// These defaults are computed on every call and not cached, so a stored value that was removed
// follows the current build and prompt defaults.
QString Settings::Defaults::veskelServerURL() { return BuildVariant::defaultServiceRoot(); }
QString Settings::Defaults::aiAssistSystemPrompt() { return Prompts::shared().aiAssist.defaultUserPrefix; }
QString Settings::Defaults::transcriptionSummarisationPrompt()
{
    return Prompts::shared().transcriptionSummarisation.defaultPrompt;
}

// The memory copy of the device token. Shared with the work queued on the secret-store thread,
// which may outlive the settings object.
struct Settings::DeviceToken {
    using Phase = DeviceTokenState;
    // Guards every field below. It is taken both by Settings methods on the caller's thread and by
    // work on the secret-store queue.
    std::mutex mutex;
    // Until the first read it is unread. While the phase is reading, waitingForKeyring or
    // keyringLocked, veskelDeviceToken returns empty without calling the store.
    Phase phase = Phase::unread;
    QString value;
    quint64 generation = 0; // counts the changes asked for, so a late write cannot undo a later one
    bool savePending = false; // value is not in the store yet: it is written once the store answers
    bool sessionOnly = false; // value lives in memory only: no keyring service runs to keep it
    quint64 reads = 0; // counts the reads made, so only the latest one's late answer counts
    SecretStore::Wait wait = SecretStore::Wait::answer; // what the unanswered read waits for
    // onLoaded callbacks from loadVeskelDeviceToken. knownLocked posts them once the token is
    // known.
    std::vector<std::function<void()>> waiting;
    // onNoAnswer callbacks. They are posted once, when a read gets no immediate answer from the
    // store.
    std::vector<std::function<void()>> noAnswer;
    // onLocked callbacks. They are posted when a read finds the keyring locked.
    std::vector<std::function<void()>> locked;
    // Completions from whenDeviceTokenSaveSettled. Each one receives the final status of the
    // pending save.
    std::vector<std::function<void(const SecretStore::Status&)>> saveSettled;

    // Locked: the token is known now; who waited for it is told, and no wait is told any more.
    void knownLocked()
    {
        phase = Phase::known;
        noAnswer.clear();
        locked.clear();
        // std::exchange empties the list before posting, so each callback is posted once even if
        // knownLocked runs again. Posting instead of calling lets callbacks run after the mutex is
        // released, so they can call back into Settings.
        for (auto& fn : std::exchange(waiting, {}))
            MainThread::post(std::move(fn));
    }

    // Locked: ends the waiting save, handing its outcome to who waits for it.
    void settleSaveLocked(const SecretStore::Status& status)
    {
        savePending = false;
        // Each callback gets its own copy of status and runs on the main thread, outside this
        // lock.
        for (auto& fn : std::exchange(saveSettled, {}))
            MainThread::post([fn = std::move(fn), status] { fn(status); });
    }
};

Settings::Settings(std::shared_ptr<KeyValueStore> defaults, std::shared_ptr<SecretStore> secrets, Clock& clock)
    : m_defaults(std::move(defaults))
    , m_secrets(std::move(secrets))
    , m_deviceToken(std::make_shared<DeviceToken>())
    , m_clock(clock)
{
    // Runs in the body so that m_defaults and m_clock are already set. m_clock is held by
    // reference, so the clock must outlive this object.
    seedCurrentCostHistoryIfNeeded();
}

Settings::~Settings() = default;

std::unique_ptr<Settings> Settings::createForProcess()
{
    const std::shared_ptr<KeyValueStore> standard = KeyValueStore::standard();
    // When this environment variable is set, the standard store is paired with a memory-only
    // secret store. No suite is opened, no migration runs and no token read is started.
    if (qEnvironmentVariableIsSet("XCTestConfigurationFilePath"))
        return std::make_unique<Settings>(standard, std::make_shared<MemorySecretStore>());
    std::shared_ptr<KeyValueStore> suite = KeyValueStore::openSuite(BuildVariant::settingsSuiteName());
    if (!suite)
        suite = standard;
    migrateLegacyDefaultsIfNeeded(*standard, *suite);
    auto settings = std::make_unique<Settings>(suite, std::make_shared<KeychainSecretStore>(QString::fromLatin1(keychainService)));
    // The keyring is never asked on the main thread while the program starts.
    settings->loadVeskelDeviceToken();
    return settings;
}

Settings& Settings::shared()
{
    // An override wins even after the process instance exists. The static is built on the first
    // call made without an override, and C++ makes that initialization thread-safe.
    if (Settings* s = g_override.load())
        return *s;
    static const std::unique_ptr<Settings> instance = createForProcess();
    return *instance;
}

void Settings::setShared(Settings* settings) { g_override.store(settings); }

void Settings::migrateLegacyDefaultsIfNeeded(const KeyValueStore& from, KeyValueStore& to)
{
    const QString flag = QString::fromLatin1(migrationFlagKey);
    // The flag makes this run once per target store. It is set even when nothing was copied, so
    // keys added to the list later are never copied into a store that already carries the flag.
    if (to.boolean(flag))
        return;
    if (&from != &to) {
        for (const QString& key : Keys::migratableValues()) {
            // A value already in the target is kept, so the target wins over the legacy store.
            if (to.contains(key))
                continue;
            const QVariant value = from.object(key);
            if (value.isValid())
                to.setObject(key, value);
        }
    }
    to.setBool(flag, true);
}

// --- properties ----------------------------------------------------------------------------

namespace {

qint64 integerOr(const KeyValueStore& s, const QString& key, qint64 fallback)
{
    // The key is read only when present, so a stored 0 or false is kept and not replaced by the
    // fallback. boolOr follows the same rule.
    return s.contains(key) ? s.integer(key) : fallback;
}

bool boolOr(const KeyValueStore& s, const QString& key, bool fallback)
{
    return s.contains(key) ? s.boolean(key) : fallback;
}

} // namespace

// Key literals become QStringLiteral. The macro stays defined to the end of the file.
#define K(name) QStringLiteral(name)

int Settings::hotkeyKeyCode() const { return boundedInt(integerOr(*m_defaults, K("hotkeyKeyCode"), 9)); }
void Settings::setHotkeyKeyCode(int v) { m_defaults->setInteger(K("hotkeyKeyCode"), v); }
quint64 Settings::hotkeyModifiers() const
{
    // Modifiers are stored as a signed 64-bit integer and cast back, so the bit pattern
    // round-trips through setHotkeyModifiers unchanged.
    return static_cast<quint64>(integerOr(*m_defaults, K("hotkeyModifiers"), commandKeyMask | shiftKeyMask));
}
void Settings::setHotkeyModifiers(quint64 v) { m_defaults->setInteger(K("hotkeyModifiers"), static_cast<qint64>(v)); }
int Settings::voiceHotkeyKeyCode() const { return boundedInt(integerOr(*m_defaults, K("voiceHotkeyKeyCode"), 49)); }
void Settings::setVoiceHotkeyKeyCode(int v) { m_defaults->setInteger(K("voiceHotkeyKeyCode"), v); }
quint64 Settings::voiceHotkeyModifiers() const
{
    // Alt+Space opens the window menu of the stock window managers: the default holds Ctrl as well.
    return static_cast<quint64>(integerOr(*m_defaults, K("voiceHotkeyModifiers"), controlKeyMask | optionKeyMask));
}
void Settings::setVoiceHotkeyModifiers(quint64 v)
{
    m_defaults->setInteger(K("voiceHotkeyModifiers"), static_cast<qint64>(v));
}
int Settings::voicePasteHotkeyKeyCode() const
{
    return boundedInt(integerOr(*m_defaults, K("voicePasteHotkeyKeyCode"), 49));
}
void Settings::setVoicePasteHotkeyKeyCode(int v) { m_defaults->setInteger(K("voicePasteHotkeyKeyCode"), v); }
quint64 Settings::voicePasteHotkeyModifiers() const
{
    return static_cast<quint64>(
        integerOr(*m_defaults, K("voicePasteHotkeyModifiers"), controlKeyMask | optionKeyMask | shiftKeyMask));
}
void Settings::setVoicePasteHotkeyModifiers(quint64 v)
{
    m_defaults->setInteger(K("voicePasteHotkeyModifiers"), static_cast<qint64>(v));
}

bool Settings::launchAtLogin() const { return boolOr(*m_defaults, K("launchAtLogin"), true); }
void Settings::setLaunchAtLogin(bool v) { m_defaults->setBool(K("launchAtLogin"), v); }
bool Settings::didAutoEnrollLaunchAtLogin() const { return m_defaults->boolean(K("didAutoEnrollLaunchAtLogin")); }
void Settings::setDidAutoEnrollLaunchAtLogin(bool v) { m_defaults->setBool(K("didAutoEnrollLaunchAtLogin"), v); }
bool Settings::meetingDetectionEnabled() const { return boolOr(*m_defaults, K("meetingDetectionEnabled"), true); }
void Settings::setMeetingDetectionEnabled(bool v) { m_defaults->setBool(K("meetingDetectionEnabled"), v); }
int Settings::meetingPromptSnoozeMinutes() const
{
    return boundedInt(integerOr(*m_defaults, K("meetingPromptSnoozeMinutes"), 60));
}

std::optional<double> Settings::meetingPromptSnoozeUntil() const
{
    const double v = m_defaults->doubleValue(K("meetingPromptSnoozeUntil"));
    // The setter writes 0 when clearing, and 0 or any negative time reads back as no snooze.
    return v > 0 ? std::optional<double>(v) : std::nullopt;
}

void Settings::setMeetingPromptSnoozeUntil(std::optional<double> secondsSince1970)
{
    if (secondsSince1970)
        m_defaults->setDouble(K("meetingPromptSnoozeUntil"), *secondsSince1970);
    else
        m_defaults->setInteger(K("meetingPromptSnoozeUntil"), 0);
}

Settings::CaptureMode Settings::captureMode() const
{
    // An absent or unrecognised string falls back to voiceMemo.
    return captureModeFromRawValue(m_defaults->string(K("captureMode")).value_or(QString()))
        .value_or(CaptureMode::voiceMemo);
}
void Settings::setCaptureMode(CaptureMode mode) { m_defaults->setString(K("captureMode"), rawValue(mode)); }

PasteMode Settings::defaultPasteMode() const
{
    return pasteModeFromRawValue(m_defaults->string(K("defaultPasteMode")).value_or(QString()))
        .value_or(PasteMode::plain);
}
// The global qualifier is needed because, inside Settings, unqualified lookup finds the member
// Settings::rawValue(CaptureMode) first and hides the free PasteMode overload.
void Settings::setDefaultPasteMode(PasteMode mode) { m_defaults->setString(K("defaultPasteMode"), ::rawValue(mode)); }

Settings::OnboardingState Settings::onboardingState() const
{
    const qint64 v = m_defaults->integer(K("onboardingState"));
    // Only 1 and 2 are recognised; 0 or any other number reads as undetermined. The setter stores
    // the enum's underlying value, so these two numbers must match the enum's values for pending
    // and completed.
    return v == 1 ? OnboardingState::pending : v == 2 ? OnboardingState::completed : OnboardingState::undetermined;
}
void Settings::setOnboardingState(OnboardingState state)
{
    m_defaults->setInteger(K("onboardingState"), static_cast<qint64>(state));
}

std::optional<int> Settings::onboardingResumeStepRawValue() const
{
    const QVariant v = m_defaults->object(K("onboardingResumeStep"));
    // Only a LongLong variant counts as a step. A value of any other type reads as no step, and a
    // value outside int range is clamped.
    if (v.typeId() == QMetaType::LongLong)
        return boundedInt(v.toLongLong());
    return std::nullopt;
}

void Settings::setOnboardingResumeStepRawValue(std::optional<int> step)
{
    if (step)
        m_defaults->setInteger(K("onboardingResumeStep"), *step);
    else
        m_defaults->remove(K("onboardingResumeStep"));
}

std::optional<bool> Settings::onboardingInterviewInterested() const
{
    const QVariant v = m_defaults->object(K("onboardingInterviewInterest"));
    // Only a Bool variant counts. Any other type reads as no answer.
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    return std::nullopt;
}

void Settings::setOnboardingInterviewInterested(std::optional<bool> interested)
{
    if (interested)
        m_defaults->setBool(K("onboardingInterviewInterest"), *interested);
    else
        m_defaults->remove(K("onboardingInterviewInterest"));
}

QString Settings::veskelServerURLString() const
{
    const QString stored = m_defaults->string(K("veskelServerURL")).value_or(QString());
    // An empty or absent stored text gives the build default.
    return stored.isEmpty() ? Defaults::veskelServerURL() : stored;
}

void Settings::setVeskelServerURLString(const QString& text)
{
    const QString trimmed = trimmedOfSlashes(trimmedOfBlanks(text));
    if (trimmed.isEmpty() || trimmed == Defaults::veskelServerURL())
        m_defaults->remove(K("veskelServerURL"));
    else
        m_defaults->setString(K("veskelServerURL"), trimmed);
}

QUrl Settings::veskelServerURL() const
{
    // An invalid stored text falls back to the default without an error. The default itself is not
    // checked here.
    if (const auto url = validAddress(veskelServerURLString()))
        return *url;
    return QUrl(Defaults::veskelServerURL());
}

QUrl Settings::veskelAPIBaseURL() const
{
    QUrl url = veskelServerURL();
    QString path = url.path();
    // Exactly one slash is ensured before "v1": path "" becomes "/v1", "/api" becomes "/api/v1",
    // and "/api/" becomes "/api/v1".
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + QStringLiteral("v1"));
    return url;
}

std::optional<QUrl> Settings::veskelRealtimeBaseURL() const
{
    const QString text = veskelServerURLString();
    // The scheme is taken from the same text that veskelServerURL uses, falling back to the
    // default when the stored text is invalid. Only lower-case "http" gives ws; anything else,
    // including "HTTP" or "https", gives wss. Host, port and path come from veskelServerURL.
    const QString scheme = writtenScheme(validAddress(text) ? text : Defaults::veskelServerURL());
    QUrl url = veskelServerURL();
    url.setScheme(scheme == QLatin1String("http") ? QStringLiteral("ws") : QStringLiteral("wss"));
    // Returns nullopt if the address, after its scheme is changed, is invalid or has no host.
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

std::optional<QString> Settings::veskelRealtimeMode() const { return m_defaults->string(K("veskelRealtimeMode")); }

void Settings::setVeskelRealtimeMode(const std::optional<QString>& mode)
{
    // Both nullopt and an empty string remove the key, so an empty mode is never stored.
    if (mode && !mode->isEmpty())
        m_defaults->setString(K("veskelRealtimeMode"), *mode);
    else
        m_defaults->remove(K("veskelRealtimeMode"));
}

QString Settings::veskelDeviceToken() const
{
    // Only the unread phase calls the store, and it does so synchronously on the calling thread
    // while holding the mutex. A missing value reads as empty. The phase then becomes known
    // without going through knownLocked.
    DeviceToken& cache = *m_deviceToken;
    std::lock_guard lock(cache.mutex);
    switch (cache.phase) {
    case DeviceToken::Phase::known:
        return cache.value;
    case DeviceToken::Phase::reading:
    case DeviceToken::Phase::waitingForKeyring:
    case DeviceToken::Phase::keyringLocked:
        return QString();
    case DeviceToken::Phase::unread:
        break;
    }
    cache.value = m_secrets->string(QString::fromLatin1(deviceTokenKey)).value_or(QString());
    cache.phase = DeviceToken::Phase::known;
    return cache.value;
}

Settings::DeviceTokenState Settings::deviceTokenState() const
{
    std::lock_guard lock(m_deviceToken->mutex);
    return m_deviceToken->phase;
}

SecretStore::Wait Settings::keyringWait() const
{
    std::lock_guard lock(m_deviceToken->mutex);
    return m_deviceToken->wait;
}

bool Settings::isDeviceTokenSavePending() const
{
    std::lock_guard lock(m_deviceToken->mutex);
    return m_deviceToken->savePending;
}

bool Settings::isDeviceTokenSessionOnly() const
{
    std::lock_guard lock(m_deviceToken->mutex);
    return m_deviceToken->sessionOnly;
}

// The flag is stored only when true. Setting it to false removes the key.
bool Settings::signInHeldForSessionOnly() const { return m_defaults->boolean(K("veskelSignInSessionOnly")); }

void Settings::setSignInHeldForSessionOnly(bool value)
{
    if (value)
        m_defaults->setBool(K("veskelSignInSessionOnly"), true);
    else
        m_defaults->remove(K("veskelSignInSessionOnly"));
}

void Settings::whenDeviceTokenSaveSettled(std::function<void(const SecretStore::Status&)> fn)
{
    std::lock_guard lock(m_deviceToken->mutex);
    // With no save pending, fn is still posted with success rather than called inline, so every
    // caller gets its answer later on the main thread.
    if (m_deviceToken->savePending)
        m_deviceToken->saveSettled.push_back(std::move(fn));
    else
        MainThread::post([fn = std::move(fn)] { fn(SecretStore::Status::success({})); });
}

namespace {

// Settles the save of generation with the store's late answer to it, unless a change asked for
// meanwhile replaced it. Any thread.
template <typename Cache>
void settleLateSave(const std::shared_ptr<Cache>& cache, quint64 generation, const SecretStore::Status& status)
{
    if (!status.ok())
        qCWarning(lcSettings).noquote() << "the sign-in lasts until Brinvo quits; the keyring refused it:" << status.error();
    std::lock_guard lock(cache->mutex);
    // The save is settled only if this generation is still the newest and its save is still
    // pending. Otherwise a newer change has already settled or replaced it.
    if (cache->generation == generation && cache->savePending)
        cache->settleSaveLocked(status);
}

// Writes or removes the token in store and updates the memory copy; runs on the secret-store thread.
// A write the store gives no answer to keeps the token in memory; the store's own late answer to
// that write settles it (no second write is made, so no second unlock prompt opens).
template <typename Cache>
SecretStore::Status storeDeviceToken(const std::shared_ptr<SecretStore>& store, const std::shared_ptr<Cache>& cache, const QString& token)
{
    const QString key = QString::fromLatin1(Settings::deviceTokenKey);
    quint64 generation = 0;
    {
        std::lock_guard lock(cache->mutex);
        // Every call bumps generation, so the results and late answers of older in-flight writes
        // are ignored.
        generation = ++cache->generation;
        cache->settleSaveLocked(SecretStore::Status::success({})); // an older waiting save is replaced
        cache->sessionOnly = false;
        // A sign-out shows in memory before the store call, so readers see an empty token even if
        // removal fails. removeValue's status is returned unchanged.
        if (token.isEmpty()) {
            cache->value.clear();
            cache->knownLocked();
        }
    }
    if (token.isEmpty())
        return store->removeValue(key);
    // Late answers land after this call has set savePending, as they go through the same queue.
    const std::weak_ptr<Cache> weakCache = cache;
    // The late callback holds only a weak pointer and re-enters the serial queue, so it runs after
    // this call finishes. If the cache is gone by then, it does nothing.
    SecretStore::Status status = store->set(token, key, [weakCache, generation](const SecretStore::Status& late) {
        secretQueue().async([weakCache, generation, late] {
            if (const auto cache = weakCache.lock())
                settleLateSave(cache, generation, late);
        });
    });
    const bool noAnswer = SecretStore::isNoAnswer(status);
    // Without a keyring service the token is kept in memory for this run, never in a file.
    const bool noService = SecretStore::isNoService(status);
    // On any other failure, the memory copy keeps its previous value and the error is returned.
    if (status.ok() || noAnswer || noService) {
        std::lock_guard lock(cache->mutex);
        // An asynchronous sign-out bumps generation on its own thread while this write is running;
        // in that case this write's value is dropped and the sign-out stands.
        if (cache->generation == generation) {
            cache->value = token;
            cache->knownLocked();
            cache->savePending = noAnswer;
            cache->sessionOnly = noService;
        }
    }
    // No answer is reported as success because the token is already held in memory with
    // savePending set. The real outcome arrives through whenDeviceTokenSaveSettled.
    return noAnswer ? SecretStore::Status::success({}) : status;
}

// Takes the store's answer to read number `read` into the memory copy, unless a change made
// meanwhile (or a newer read) is newer than anything it says. Secret-store thread.
template <typename Cache>
void settleRead(const std::shared_ptr<Cache>& cache, quint64 read, const SecretStore::Lookup& found)
{
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(cache->mutex);
        // A newer read answers instead; a change made meanwhile is newer than anything this says.
        if (cache->reads != read
            || (cache->phase != Cache::Phase::reading && cache->phase != Cache::Phase::waitingForKeyring))
            return;
        switch (found.kind) {
        case SecretStore::Lookup::Kind::noAnswer:
            // Told once; the late answer to this same read settles it.
            cache->phase = Cache::Phase::waitingForKeyring;
            cache->wait = found.wait;
            // The swap empties noAnswer, so a second no-answer for the same read posts nothing
            // more.
            callbacks.swap(cache->noAnswer);
            break;
        case SecretStore::Lookup::Kind::locked:
            // onLoaded still waits: the next load (or sign-in) reads again.
            cache->phase = Cache::Phase::keyringLocked;
            callbacks.swap(cache->locked);
            // This read's onNoAnswer callbacks are dropped without being posted once the keyring
            // is reported locked.
            cache->noAnswer.clear();
            break;
        case SecretStore::Lookup::Kind::found:
        case SecretStore::Lookup::Kind::missing:
            // found and missing are treated alike: found.value is taken as it is, and every
            // waiting onLoaded is posted.
            cache->value = found.value;
            cache->knownLocked();
            break;
        }
    }
    // Callbacks are posted after the mutex is released.
    for (auto& fn : callbacks)
        MainThread::post(std::move(fn));
}

// Reads the stored token into the memory copy. A read the store gives no answer to waits for the
// store's late answer to it; until then the token reads as empty and onLoaded waits. Secret-store
// thread.
template <typename Cache>
void readDeviceToken(const std::shared_ptr<SecretStore>& store, const std::shared_ptr<Cache>& cache)
{
    quint64 read = 0;
    {
        std::lock_guard lock(cache->mutex);
        // Each read bumps reads, so settleRead ignores the answers, including late ones, to any
        // older read.
        read = ++cache->reads;
    }
    const std::weak_ptr<Cache> weakCache = cache;
    const SecretStore::Lookup found = store->lookup(QString::fromLatin1(Settings::deviceTokenKey),
        [weakCache, read](const SecretStore::Lookup& late) {
            secretQueue().async([weakCache, read, late] {
                if (const auto cache = weakCache.lock())
                    settleRead(cache, read, late);
            });
        });
    // The immediate answer goes through the same settleRead as a late one. A no-answer here leaves
    // the phase waitingForKeyring until the late callback settles it.
    settleRead(cache, read, found);
}

} // namespace

SecretStore::Status Settings::setVeskelDeviceToken(const QString& token)
{
    std::optional<SecretStore::Status> status;
    // sync blocks the caller until the queued call returns, after every secret-store call queued
    // before it, so it can wait on the keyring. status is always filled by then.
    secretQueue().sync([&] { status = storeDeviceToken(m_secrets, m_deviceToken, token); });
    return *status;
}

void Settings::setVeskelDeviceTokenAsync(const QString& token, std::function<void(const SecretStore::Status&)> completion)
{
    if (token.isEmpty()) {
        // Signed out in memory at once, whatever the store answers later.
        std::lock_guard lock(m_deviceToken->mutex);
        // Bumping generation here makes any earlier queued write ignore its own result.
        // storeDeviceToken then bumps it again for this call.
        ++m_deviceToken->generation;
        m_deviceToken->value.clear();
        m_deviceToken->knownLocked();
        m_deviceToken->settleSaveLocked(SecretStore::Status::success({}));
        m_deviceToken->sessionOnly = false;
    }
    // The work captures the shared pointers and not this, so it does not depend on the Settings
    // object still existing. The completion, if there is one, is posted to the main thread.
    secretQueue().async([store = m_secrets, cache = m_deviceToken, token, completion = std::move(completion)] {
        const SecretStore::Status status = storeDeviceToken(store, cache, token);
        if (completion)
            MainThread::post([completion, status] { completion(status); });
    });
}

void Settings::loadVeskelDeviceToken(std::function<void()> onLoaded, std::function<void()> onNoAnswer,
    std::function<void()> onLocked)
{
    {
        std::lock_guard lock(m_deviceToken->mutex);
        // Once known, only onLoaded is posted; onNoAnswer and onLocked are dropped, since no read
        // is made.
        if (m_deviceToken->phase == DeviceToken::Phase::known) {
            if (onLoaded)
                MainThread::post(std::move(onLoaded));
            return;
        }
        if (onLoaded)
            m_deviceToken->waiting.push_back(std::move(onLoaded));
        if (onLocked)
            m_deviceToken->locked.push_back(std::move(onLocked));
        // While a read waits for the keyring, onLoaded and onLocked join its lists and onNoAnswer
        // is posted at once; no new read starts.
        if (m_deviceToken->phase == DeviceToken::Phase::waitingForKeyring) {
            // The read in wait answers this caller too.
            if (onNoAnswer)
                MainThread::post(std::move(onNoAnswer));
            return;
        }
        if (onNoAnswer)
            m_deviceToken->noAnswer.push_back(std::move(onNoAnswer));
        // If a read is already in flight, all callbacks join it, so two calls before the answer
        // start only one read.
        if (m_deviceToken->phase == DeviceToken::Phase::reading)
            return;
        // unread, or a keyring that stayed locked: read (again).
        m_deviceToken->phase = DeviceToken::Phase::reading;
    }
    secretQueue().async([store = m_secrets, cache = m_deviceToken] { readDeviceToken(store, cache); });
}

// When the phase is unread, this can read the secret store synchronously through
// veskelDeviceToken.
bool Settings::isAIEnabled() const { return !veskelDeviceToken().isEmpty(); }

int Settings::voiceSessionMaxAgeSeconds() const
{
    const QString key = K("voiceSessionMaxAgeSeconds");
    if (!m_defaults->contains(key))
        return 1500;
    const qint64 v = m_defaults->integer(key);
    // Absent gives 1500, and a stored 0 stays 0. Every other value is clamped to 600..3000: 100
    // gives 600, 10000 gives 3000, and a negative value gives 600.
    return v == 0 ? 0 : static_cast<int>(std::clamp<qint64>(v, 600, 3000));
}

QString Settings::aiAssistSystemPrompt() const
{
    // A stored empty string is returned as it is. transcriptionSummarisationPrompt, by contrast,
    // turns an empty string into its default.
    if (const auto stored = m_defaults->string(K("aiAssistSystemPrompt")))
        return *stored;
    return Defaults::aiAssistSystemPrompt();
}

int Settings::ragMaxOutputTokens() const
{
    // Absent gives 512. Stored values are clamped to 128..32000, so 0 gives 128.
    return static_cast<int>(std::clamp<qint64>(integerOr(*m_defaults, K("ragMaxOutputTokens"), 512), 128, 32000));
}

QString Settings::reasoningEffort() const
{
    const QString v = m_defaults->string(K("reasoningEffort")).value_or(QString());
    // Only these four exact lower-case strings pass. Anything else, including an absent key or
    // "High", gives medium.
    for (const char* allowed : { "low", "medium", "high", "xhigh" })
        if (v == QLatin1String(allowed))
            return v;
    return QStringLiteral("medium");
}

bool Settings::transcriptionAutoSummariseEnabled() const
{
    return m_defaults->boolean(K("transcriptionAutoSummariseEnabled"));
}

QString Settings::transcriptionSummarisationPrompt() const
{
    const QString stored = m_defaults->string(K("transcriptionSummarisationPrompt")).value_or(QString());
    return stored.isEmpty() ? Defaults::transcriptionSummarisationPrompt() : stored;
}

bool Settings::voiceMemoAIRewriteEnabled() const { return boolOr(*m_defaults, K("voiceMemoAIRewriteEnabled"), true); }
void Settings::setVoiceMemoAIRewriteEnabled(bool v) { m_defaults->setBool(K("voiceMemoAIRewriteEnabled"), v); }

QString Settings::voiceMemoRewriteInstructions() const
{
    return m_defaults->string(K("voiceMemoRewriteInstructions")).value_or(QString());
}

void Settings::setVoiceMemoRewriteInstructions(const QString& text)
{
    // Text made only of whitespace removes the key. Any other text is stored untrimmed.
    if (trimmedOfBlanks(text).isEmpty())
        m_defaults->remove(K("voiceMemoRewriteInstructions"));
    else
        m_defaults->setString(K("voiceMemoRewriteInstructions"), text);
}

QString Settings::costTrackingDate() const { return m_defaults->string(K("costTrackingDate")).value_or(QString()); }
void Settings::setCostTrackingDate(const QString& v) { m_defaults->setString(K("costTrackingDate"), v); }

// Each macro defines a getter and setter on a single key, with no default or clamp of its own.
#define LEDGER_INTEGER(getter, setter, key)                                                           \
    qint64 Settings::getter() const { return m_defaults->integer(K(key)); }                          \
    void Settings::setter(qint64 v) { m_defaults->setInteger(K(key), v); }
#define LEDGER_AMOUNT(getter, setter, key)                                                            \
    double Settings::getter() const { return m_defaults->doubleValue(K(key)); }                      \
    void Settings::setter(double v) { m_defaults->setDouble(K(key), v); }

LEDGER_INTEGER(tokensInputToday, setTokensInputToday, "tokensInputToday")
LEDGER_INTEGER(tokensOutputToday, setTokensOutputToday, "tokensOutputToday")
LEDGER_INTEGER(tokensCachedInputToday, setTokensCachedInputToday, "tokensCachedInputToday")
LEDGER_INTEGER(chatTokensInputToday, setChatTokensInputToday, "chatTokensInputToday")
LEDGER_INTEGER(chatTokensCachedInputToday, setChatTokensCachedInputToday, "chatTokensCachedInputToday")
LEDGER_INTEGER(chatTokensOutputToday, setChatTokensOutputToday, "chatTokensOutputToday")
LEDGER_AMOUNT(chatCostTodayUSD, setChatCostTodayUSD, "chatCostTodayUSD")
LEDGER_INTEGER(indexingTokensInputToday, setIndexingTokensInputToday, "indexingTokensInputToday")
LEDGER_INTEGER(indexingTokensCachedInputToday, setIndexingTokensCachedInputToday, "indexingTokensCachedInputToday")
LEDGER_INTEGER(indexingTokensOutputToday, setIndexingTokensOutputToday, "indexingTokensOutputToday")
LEDGER_AMOUNT(indexingCostTodayUSD, setIndexingCostTodayUSD, "indexingCostTodayUSD")
LEDGER_AMOUNT(transcriptionCostTodayUSD, setTranscriptionCostTodayUSD, "transcriptionCostTodayUSD")
LEDGER_INTEGER(tokensTotalInput, setTokensTotalInput, "tokensTotalInput")
LEDGER_INTEGER(tokensTotalOutput, setTokensTotalOutput, "tokensTotalOutput")
LEDGER_INTEGER(tokensTotalCachedInput, setTokensTotalCachedInput, "tokensTotalCachedInput")
LEDGER_INTEGER(chatTokensTotalInput, setChatTokensTotalInput, "chatTokensTotalInput")
LEDGER_INTEGER(chatTokensTotalCachedInput, setChatTokensTotalCachedInput, "chatTokensTotalCachedInput")
LEDGER_INTEGER(chatTokensTotalOutput, setChatTokensTotalOutput, "chatTokensTotalOutput")
LEDGER_AMOUNT(chatCostTotalUSD, setChatCostTotalUSD, "chatCostTotalUSD")
LEDGER_INTEGER(indexingTokensTotalInput, setIndexingTokensTotalInput, "indexingTokensTotalInput")
LEDGER_INTEGER(indexingTokensTotalCachedInput, setIndexingTokensTotalCachedInput, "indexingTokensTotalCachedInput")
LEDGER_INTEGER(indexingTokensTotalOutput, setIndexingTokensTotalOutput, "indexingTokensTotalOutput")
LEDGER_AMOUNT(indexingCostTotalUSD, setIndexingCostTotalUSD, "indexingCostTotalUSD")
LEDGER_AMOUNT(transcriptionCostTotalUSD, setTranscriptionCostTotalUSD, "transcriptionCostTotalUSD")

#undef LEDGER_INTEGER
#undef LEDGER_AMOUNT

// --- cost history --------------------------------------------------------------------------

QByteArray Settings::aiDailyCostHistoryData() const
{
    // An absent key gives empty bytes, which loadCostHistory turns into an empty history.
    return m_defaults->data(K("aiDailyCostHistoryData")).value_or(QByteArray());
}

QByteArray Settings::aiMonthlyCostHistoryData() const
{
    return m_defaults->data(K("aiMonthlyCostHistoryData")).value_or(QByteArray());
}

AICostHistory Settings::dailyCostHistory() const { return loadCostHistory(aiDailyCostHistoryData()); }
AICostHistory Settings::monthlyCostHistory() const { return loadCostHistory(aiMonthlyCostHistoryData()); }

QString Settings::dayString(const QDateTime& date)
{
    // QDate::toString with a format uses the C locale and the Gregorian calendar.
    return date.toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd"));
}

QString Settings::monthString(const QDateTime& date)
{
    return date.toLocalTime().date().toString(QStringLiteral("yyyy-MM"));
}

QString Settings::todayString(const Clock& clock) { return dayString(clock.nowDateTime()); }

AICostHistory Settings::loadCostHistory(const QByteArray& bytes)
{
    // Any failure returns an empty history and discards every entry: empty bytes, bad JSON, a
    // non-object, or a single bad entry. The next record then writes back only its own new entry.
    if (bytes.isEmpty())
        return {};
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    AICostHistory history;
    const QJsonObject o = doc.object();
    for (auto it = o.begin(); it != o.end(); ++it) {
        const auto entry = AICostHistoryEntry::fromJson(it.value());
        if (!entry)
            return {};
        history[it.key()] = *entry;
    }
    return history;
}

QByteArray Settings::encodeCostHistory(const AICostHistory& history)
{
    QJsonObject o;
    for (const auto& [key, entry] : history)
        o.insert(key, entry.toJson());
    // QJsonObject keeps its keys sorted, so the same history always encodes to the same bytes.
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

AICostHistory Settings::prune(AICostHistory history, int maxEntries)
{
    // Period keys sort as text in date order: std::map keeps them ascending, so drop from the front.
    while (static_cast<int>(history.size()) > std::max(maxEntries, 0))
        history.erase(history.begin());
    return history;
}

void Settings::recordAICostHistory(AIUsageCategory category, double costUSD, const QDateTime& date)
{
    // The lock makes each load-add-store one step, so concurrent records through this object
    // cannot lose each other's cost. Both the daily and the monthly maps are written under it.
    std::lock_guard lock(m_usageMutex);
    const auto update = [&](const QString& storeKey, const QString& period, int maxEntries) {
        AICostHistory history = loadCostHistory(m_defaults->data(storeKey).value_or(QByteArray()));
        // operator[] creates an entry for a period that is new, and addCost then adds to its
        // bucket.
        history[period].addCost(costUSD, category);
        m_defaults->setData(storeKey, encodeCostHistory(prune(std::move(history), maxEntries)));
    };
    update(K("aiDailyCostHistoryData"), dayString(date), maxDailyEntries);
    update(K("aiMonthlyCostHistoryData"), monthString(date), maxMonthlyEntries);
}

void Settings::seedCurrentCostHistoryIfNeeded()
{
    std::lock_guard lock(m_usageMutex);
    const AICostHistoryEntry entry { chatCostTodayUSD(), indexingCostTodayUSD(), 0 };
    // The negated test also returns when the total is NaN.
    if (!(entry.totalCostUSD() > 0))
        return;
    const QDateTime now = m_clock.nowDateTime();
    // The "today" counters belong to costTrackingDate; filing them under another day would count
    // yesterday's cost twice.
    if (costTrackingDate() != dayString(now))
        return;
    const auto seed = [&](const QString& storeKey, const QString& period, int maxEntries) {
        AICostHistory history = loadCostHistory(m_defaults->data(storeKey).value_or(QByteArray()));
        // An existing entry for the period is left untouched, so seeding runs on every
        // construction but never adds on top of costs already recorded.
        if (history.count(period))
            return;
        history[period] = entry;
        m_defaults->setData(storeKey, encodeCostHistory(prune(std::move(history), maxEntries)));
    };
    seed(K("aiDailyCostHistoryData"), dayString(now), maxDailyEntries);
    seed(K("aiMonthlyCostHistoryData"), monthString(now), maxMonthlyEntries);
}
