/*
 * Carries a stored record into another window in stages. writeToClipboard picks the clipboard
 * flavours by content type, and paste resolves the target window. activateAndPaste activates that
 * window, and pasteWhenActive polls on the clock until it is in front before postCmdV sends the
 * keystroke. Every failure after the clipboard write ends in notifyNotPasted and leaves the
 * clipboard as written. The steps after activation are static and capture only the clock, the
 * target and a count.
 */
#include "Services/PasteService.h"

#include "Foundation/MainThread.h"
#include "Platform/KeyInjector.h"
#include "Platform/Workspace.h"
#include "Services/AccessibilityChecker.h"
#include "Services/AppDetector.h"
#include "Services/NotificationClickRouter.h"
#include "Storage/MediaFileManager.h"
#include "Utilities/HtmlStripping.h"
#include "Utilities/RtfPlainText.h"
#include "Platform/UserNotifier.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QStringDecoder>
#include <QUrl>

#include <cmath>

Q_LOGGING_CATEGORY(lcPasteBrinvo, "Brinvo")

namespace {
// Empty when there are no bytes or they are not valid UTF-8, so a damaged media file counts as
// missing; empty bytes decode to an empty string.
std::optional<QString> decodeUTF8(const std::optional<QByteArray>& bytes)
{
    if (!bytes)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(*bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QStringList nonEmptyLines(const QString& text)
{
    // Drops the blank entries of a newline-separated list: "a\n\nb\n" gives ["a", "b"].
    QStringList lines = text.split(QLatin1Char('\n'));
    lines.removeAll(QString());
    return lines;
}
} // namespace

PasteService::PasteService(Pasteboard& pasteboard, MediaFileManager& mediaFileManager, Clock& clock, AppDetector* tracker)
    : m_pasteboard(pasteboard)
    , m_media(mediaFileManager)
    , m_clock(clock)
    , m_tracker(tracker)
{
}

std::optional<QByteArray> PasteService::loadMedia(const ClipRecord& record) const
{
    if (!record.mediaFileName)
        return std::nullopt;
    // A media file that fails to load is treated like an absent one, so each caller falls back to
    // the stored text or returns false.
    try {
        return m_media.load(*record.mediaFileName);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool PasteService::writeToClipboard(const ClipRecord& record, PasteMode mode)
{
    const QString& type = record.contentType;
    const std::optional<QString>& stored = record.textContent;

    if (type == QLatin1String("text")) {
        const std::optional<QString> text = stored ? stored : decodeUTF8(loadMedia(record));
        if (!text)
            return false;
        // One plain flavour in either mode: dictation and notes take the look of where they land.
        m_pasteboard.clearContents();
        return m_pasteboard.setString(*text, PasteboardType::string);
    }
    if (type == QLatin1String("html")) {
        const std::optional<QString> fromMedia = decodeUTF8(loadMedia(record));
        // The reverse of the text case: HTML from the media file comes first, and the stored text
        // serves as the HTML source only when that file is absent or unreadable.
        const std::optional<QString> source = fromMedia ? fromMedia : stored;
        if (!source)
            return false;
        // The stored text is the plain flavour only when it sits beside media HTML; otherwise the
        // plain flavour is the stripped source, which may be the stored text itself.
        const QString plain = (fromMedia && stored) ? *stored : strippingHTMLTags(*source);
        m_pasteboard.clearContents();
        if (mode == PasteMode::rich)
            m_pasteboard.setString(*source, PasteboardType::html);
        // Only the plain write decides the result; a failed HTML write in rich mode does not fail
        // the call.
        return m_pasteboard.setString(plain, PasteboardType::string);
    }
    if (type == QLatin1String("rtf") && mode == PasteMode::plain) {
        // In plain mode the RTF data itself never reaches the clipboard: only the stored text, or
        // else text taken from the RTF bytes.
        std::optional<QString> text = stored;
        if (!text)
            if (const auto bytes = loadMedia(record))
                text = plainTextFromRTF(*bytes);
        if (!text)
            return false;
        m_pasteboard.clearContents();
        return m_pasteboard.setString(*text, PasteboardType::string);
    }
    if (type == QLatin1String("rtf") || type == QLatin1String("pdf")) {
        const PasteboardType dataType = type == QLatin1String("rtf") ? PasteboardType::rtf : PasteboardType::pdf;
        if (const auto bytes = loadMedia(record)) {
            m_pasteboard.clearContents();
            // Both flavours are written, but only the data write decides the result.
            const bool written = m_pasteboard.setData(bytes, dataType);
            if (stored)
                m_pasteboard.setString(*stored, PasteboardType::string);
            return written;
        }
        if (!stored)
            return false;
        m_pasteboard.clearContents();
        return m_pasteboard.setString(*stored, PasteboardType::string);
    }
    if (type == QLatin1String("image")) {
        const auto bytes = loadMedia(record);
        if (!bytes)
            return false;
        // Decided by the file name's case-sensitive suffix: "shot.png" is written as PNG, while
        // "shot.PNG" or any other name is written as TIFF. mediaFileName is set here because
        // loadMedia returned bytes.
        const bool png = record.mediaFileName->endsWith(QLatin1String(".png"));
        m_pasteboard.clearContents();
        return m_pasteboard.setData(bytes, png ? PasteboardType::png : PasteboardType::tiff);
    }
    if (type == QLatin1String("file")) {
        QStringList paths;
        if (stored)
            paths = nonEmptyLines(*stored);
        else if (const auto text = decodeUTF8(loadMedia(record)))
            paths = nonEmptyLines(*text);
        // The URL is used only when neither the stored text nor the media file gave a path; it
        // must parse in strict mode, and only its path part is kept.
        if (paths.isEmpty() && record.fileURL) {
            const QUrl url(*record.fileURL, QUrl::StrictMode);
            if (url.isValid() && !record.fileURL->isEmpty())
                paths = QStringList { url.path() };
        }
        if (paths.isEmpty())
            return false;
        m_pasteboard.clearContents();
        return m_pasteboard.setPropertyList(paths, PasteboardType::fileNames);
    }
    // Any other content type pastes as its stored text, or not at all.
    if (!stored)
        return false;
    m_pasteboard.clearContents();
    return m_pasteboard.setString(*stored, PasteboardType::string);
}

void PasteService::paste(const ClipRecord& record, const std::optional<QString>& targetBundleID, PasteMode mode)
{
    // A failed write ends the call with no activation and no notification.
    if (!writeToClipboard(record, mode))
        return;
    std::optional<RunningApplication> target;
    if (targetBundleID) {
        const AppDetector& tracker = m_tracker ? *m_tracker : AppDetector::shared();
        const auto& captured = tracker.lastFrontmostWindow();
        // The captured window is used only when its identifier matches; otherwise the target
        // carries just the identifier, and activateAndPaste looks the application up by it.
        if (captured && captured->bundleID == targetBundleID)
            target = captured;
        else
            target = RunningApplication { 0, targetBundleID, QString(), 0 };
    }
    // With no identifier the target is empty, so activateAndPaste notifies that nothing was
    // pasted, although the record is already on the clipboard.
    activateAndPaste(target);
}

void PasteService::paste(const ClipRecord& record, const RunningApplication& target, PasteMode mode)
{
    if (writeToClipboard(record, mode))
        activateAndPaste(target);
}

void PasteService::notifyNotPasted()
{
    // The action "none" makes NotificationClickRouter ignore a click on this notification.
    QVariantMap userInfo;
    userInfo.insert(QString::fromLatin1(NotificationClickRouter::actionKey),
        QString::fromLatin1(NotificationClickRouter::actionNone));
    UserNotifier::notify(QString::fromUtf8(notPastedTitle), QString::fromUtf8(notPastedMessage), userInfo);
}

void PasteService::activateAndPaste(const std::optional<RunningApplication>& target)
{
    // Without the permission nothing is sent and nothing is notified; the request is posted to the
    // main thread, and the settings open only when it returns false.
    if (!AccessibilityChecker::isGranted()) {
        qCWarning(lcPasteBrinvo).noquote() << QStringLiteral("Accessibility permission not granted — cannot paste via CGEvent");
        MainThread::post([] {
            if (!AccessibilityChecker::requestAccess())
                AccessibilityChecker::openAccessibilitySettings();
        });
        return;
    }
    Workspace& workspace = Workspace::shared();
    std::optional<RunningApplication> app;
    if (target && target->window)
        app = workspace.applicationOfWindow(target->window); // a closed window has no stand-in
    else if (target && target->bundleID)
        app = workspace.runningApplication(*target->bundleID);
    // Keys sent without a window to activate would land wherever the focus happens to be.
    if (!app) {
        qCWarning(lcPasteBrinvo) << "no window to paste into; the text stays on the clipboard";
        notifyNotPasted();
        return;
    }
    // XTerm pastes the primary selection, so the text is copied there before the window is
    // activated.
    if (pastesPrimarySelection(app->wmClass))
        m_pasteboard.copyTextToSelection();
    workspace.activate(*app);
    // The delayed steps are not tied to this service: callers may drop it right after paste().
    const int checks = 1 + int(std::lround((activationTimeoutSeconds - pasteDelaySeconds) / activationPollSeconds));
    pasteWhenActive(m_clock, *app, pasteDelaySeconds, checks);
}

void PasteService::pasteWhenActive(Clock& clock, const RunningApplication& target, double delay, int checksLeft)
{
    // The task belongs to the application object; target is copied, while clock is held by
    // reference and must outlive every check.
    clock.schedule(delay, QCoreApplication::instance(), [&clock, target, checksLeft] {
        const auto front = Workspace::shared().frontmostApplication();
        // Windows are compared, not applications, so another window of the same program in front
        // does not count.
        if (front && front->window == target.window) {
            // Keys sent while the shortcut's key is still down would go to its grab, not the window.
            KeyInjector::shared().afterKeysReleased(keyReleaseTimeoutMs, [target] {
                const auto frontNow = Workspace::shared().frontmostApplication();
                // Checked again because the focus may move while waiting up to keyReleaseTimeoutMs
                // for the keys.
                if (frontNow && frontNow->window == target.window) {
                    postCmdV(target.wmClass);
                    return;
                }
                qCWarning(lcPasteBrinvo) << "the paste target lost the focus while the keys were held; nothing pasted";
                notifyNotPasted();
            });
            return;
        }
        // A checksLeft of 1 or less is the final check; 58 counts down to 1 over 57 reschedules.
        if (checksLeft > 1) {
            pasteWhenActive(clock, target, activationPollSeconds, checksLeft - 1);
            return;
        }
        // Pasting into a window the user did not choose would be worse than not pasting.
        qCWarning(lcPasteBrinvo) << "the window manager did not activate the paste target; nothing pasted";
        notifyNotPasted();
    });
}

bool PasteService::isTerminal(const QString& wmClass)
{
    static const QStringList kTerminals = { QStringLiteral("xterm"), QStringLiteral("uxterm"),
        QStringLiteral("gnome-terminal"), QStringLiteral("konsole"), QStringLiteral("xfce4-terminal"),
        QStringLiteral("alacritty"), QStringLiteral("kitty"), QStringLiteral("tilix"), QStringLiteral("terminator"),
        QStringLiteral("urxvt") };
    QString name = wmClass.toLower();
    // The suffix is stripped before the exact-name lookup: "Gnome-Terminal-Server" becomes
    // "gnome-terminal", and any name not in the list is not a terminal.
    if (name.endsWith(QLatin1String("-server"))) // gnome-terminal-server
        name.chop(7);
    return kTerminals.contains(name);
}

bool PasteService::pastesPrimarySelection(const QString& wmClass)
{
    // XTerm binds no clipboard paste key; Shift+Insert inserts the primary selection.
    const QString name = wmClass.toLower();
    return name == QLatin1String("xterm") || name == QLatin1String("uxterm");
}

KeyInjector::Keystroke PasteService::pasteKeystroke(const QString& wmClass)
{
    // Tested before isTerminal because xterm and uxterm are in both lists and must get
    // Shift+Insert.
    if (pastesPrimarySelection(wmClass))
        return KeyInjector::Keystroke::shiftInsert;
    return isTerminal(wmClass) ? KeyInjector::Keystroke::ctrlShiftV : KeyInjector::Keystroke::ctrlV;
}

void PasteService::postCmdV(const QString& wmClass)
{
    // When no keystroke can be sent, the record stays on the clipboard and a notification is
    // shown.
    if (KeyInjector::shared().sendKeystroke(pasteKeystroke(wmClass)))
        return;
    qCWarning(lcPasteBrinvo) << "no keystroke could be sent to the window in front; the text stays on the clipboard";
    notifyNotPasted();
}
