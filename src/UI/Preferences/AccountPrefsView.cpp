/*
 * Builds the account preferences pane: a status line with detail text, a row of Sign In, Sign Out
 * and Open Console buttons, and an advanced server address field. loadValues renders the account's
 * sign-in state and the stored address; it runs at construction, on every account-change
 * notification, and after each sign-in or sign-out tap. storeServerAddress checks the typed
 * address, cancels a pending sign-in and signs out when the address names another server, then
 * saves it. Sign In stores the address first and stops when it is refused.
 */
#include "UI/Preferences/AccountPrefsView.h"

#include "Foundation/NotificationCenter.h"
#include "Services/Http/ServiceURL.h"
#include "Services/Veskel/VeskelAccount.h"
#include "UI/Preferences/PrefsPaneStyle.h"
#include "Utilities/Settings.h"

#include <QDesktopServices>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace Style = PrefsPaneStyle;
using Kind = VeskelAccount::SignInState::Kind;

// A null account falls back to the shared one, and an empty opener to the desktop URL handler, so
// tests can inject both. The widgets are created before buildUI because buildUI reparents them
// into the scrolling content. The observer is added before refreshAccountInfo, so a change that
// call reports is rendered too.
AccountPrefsView::AccountPrefsView(QWidget* parent, VeskelAccount* account, UrlOpener opener)
    : QWidget(parent)
    , m_account(account ? *account : VeskelAccount::shared())
    , m_opener(opener ? std::move(opener) : UrlOpener([](const QUrl& url) { return QDesktopServices::openUrl(url); }))
{
    m_statusLabel = Style::makePlainLabel(QStringLiteral("Not signed in"), this);
    m_detailLabel = Style::makeDescription(QString(), this);
    m_signInButton = new QPushButton(QStringLiteral("Sign In with Brinvo…"), this);
    m_signOutButton = new QPushButton(QStringLiteral("Sign Out"), this);
    m_openConsoleButton = new QPushButton(QStringLiteral("Open Brinvo Console"), this);
    m_serverField = new QLineEdit(this);
    buildUI();
    loadValues();
    NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::veskelAccountDidChange), this,
        [this](const QVariantMap&) { loadValues(); });
    m_account.refreshAccountInfo();
}

QString AccountPrefsView::refusedAddressText()
{
    return QStringLiteral("Use an https address (http only for localhost).");
}

// Empty or all-slash text means the default server: for "  //  ", trimming leaves "//", where the
// slash count 2 equals the size 2; for empty text both are 0. Any other text must parse strictly,
// have a host and pass mayCarryCredential, or it is refused. A bare host with no scheme parses as
// a path, so its host is empty and it is refused.
std::optional<QUrl> AccountPrefsView::serverAddress(const QString& typed)
{
    const QString text = typed.trimmed();
    if (text.count(QLatin1Char('/')) == text.size())
        return QUrl(Settings::Defaults::veskelServerURL());
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !ServiceURL::mayCarryCredential(url))
        return std::nullopt;
    return url;
}

void AccountPrefsView::buildUI()
{
    // The labels and buttons made in the constructor start as children of this view and are moved
    // into this content widget below.
    m_contentView = Style::installScrollingContent(this, &m_scrollView);
    auto* layout = new QVBoxLayout(m_contentView);
    layout->setContentsMargins(Style::kMargin, Style::kMargin, Style::kMargin, Style::kMargin);
    layout->setSpacing(0);

    layout->addWidget(Style::makeSectionHeader(QStringLiteral("Brinvo Account"), m_contentView));
    layout->addSpacing(6);
    layout->addWidget(Style::makeDescription(
        QStringLiteral("Voice transcription, meeting transcripts and AI assistance run through your Brinvo account. "
                       "Sign in once — no API keys needed."),
        m_contentView));
    layout->addSpacing(14);

    QFont bold = m_statusLabel->font();
    bold.setBold(true);
    m_statusLabel->setFont(bold);
    m_statusLabel->setParent(m_contentView);
    layout->addWidget(m_statusLabel);
    layout->addSpacing(4);
    m_detailLabel->setParent(m_contentView);
    layout->addWidget(m_detailLabel);
    layout->addSpacing(10);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    for (QPushButton* button : { m_signInButton, m_signOutButton, m_openConsoleButton }) {
        button->setParent(m_contentView);
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    // The row keeps the place of a hidden sign-in button, so the others do not move.
    QSizePolicy keep = m_signInButton->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_signInButton->setSizePolicy(keep);
    m_signInButton->setDefault(true);
    connect(m_signInButton, &QPushButton::clicked, this, &AccountPrefsView::signInTapped);
    connect(m_signOutButton, &QPushButton::clicked, this, &AccountPrefsView::signOutTapped);
    connect(m_openConsoleButton, &QPushButton::clicked, this, &AccountPrefsView::openConsoleTapped);
    layout->addLayout(buttons);
    layout->addSpacing(16);

    layout->addWidget(Style::makeSeparator(m_contentView));
    layout->addSpacing(8);
    layout->addWidget(Style::makeSectionHeader(QStringLiteral("Advanced"), m_contentView));
    layout->addSpacing(8);

    auto* serverRow = new QHBoxLayout();
    serverRow->setSpacing(8);
    serverRow->addWidget(Style::makePlainLabel(QStringLiteral("Server URL:"), m_contentView));
    m_serverField->setParent(m_contentView);
    m_serverField->setPlaceholderText(Settings::Defaults::veskelServerURL());
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The field's font is scaled to 11/13 of its default size, so a 13 pt default becomes 11 pt
    // monospaced.
    mono.setPointSizeF(m_serverField->font().pointSizeF() * 11.0 / 13.0);
    m_serverField->setFont(mono);
    m_serverField->setFixedWidth(280);
    connect(m_serverField, &QLineEdit::returnPressed, this, &AccountPrefsView::serverChanged);
    serverRow->addWidget(m_serverField);
    serverRow->addStretch(1);
    layout->addLayout(serverRow);

    // The error label starts hidden. storeServerAddress shows it on a refused address, and
    // loadValues hides it again.
    m_serverError = Style::makePlainLabel(refusedAddressText(), m_contentView);
    QPalette red = m_serverError->palette();
    red.setColor(QPalette::WindowText, QColor(215, 0, 21));
    m_serverError->setPalette(red);
    QFont small = m_serverError->font();
    small.setPointSizeF(small.pointSizeF() * 11.0 / 13.0);
    m_serverError->setFont(small);
    m_serverError->hide();
    layout->addSpacing(4);
    layout->addWidget(m_serverError);
    layout->addSpacing(6);
    layout->addWidget(Style::makeDescription(
        QStringLiteral("Leave empty for the default Brinvo cloud. Change only if you run your own Brinvo server. "
                       "Takes effect after signing in again."),
        m_contentView));
    layout->addStretch(1);
}

void AccountPrefsView::loadValues()
{
    const auto& state = m_account.state();
    // Each sign-in kind sets both labels. When signed in without account info yet, the detail
    // names the server in use instead of an email.
    switch (state.kind) {
    case Kind::waitingForApproval:
        m_statusLabel->setText(QStringLiteral("Waiting for approval…"));
        m_detailLabel->setText(QStringLiteral("Finish signing in from the browser window that just opened, then come back here."));
        break;
    case Kind::failed:
        m_statusLabel->setText(QStringLiteral("Sign-in failed"));
        m_detailLabel->setText(state.text);
        break;
    case Kind::signedIn:
        if (const auto& info = m_account.accountInfo()) {
            m_statusLabel->setText(QStringLiteral("Signed in as ") + info->email);
            m_detailLabel->clear();
        } else {
            m_statusLabel->setText(QStringLiteral("Signed in"));
            m_detailLabel->setText(
                QStringLiteral("Connected to ") + Settings::shared().veskelServerURLString() + QStringLiteral("."));
        }
        break;
    case Kind::signedOut:
        m_statusLabel->setText(QStringLiteral("Not signed in"));
        m_detailLabel->setText(QStringLiteral("AI features are disabled until you sign in."));
        break;
    }
    const bool signedIn = m_account.isSignedIn();
    // A hidden button hands the focus on along the row: to Sign In, not the server address.
    const auto rowHasFocus = [this] {
        return m_signInButton->hasFocus() || m_signOutButton->hasFocus() || m_openConsoleButton->hasFocus();
    };
    const bool rowHadFocus = rowHasFocus();
    m_signInButton->setVisible(!signedIn);
    m_signOutButton->setVisible(signedIn);
    m_openConsoleButton->setVisible(signedIn);
    // Focus moves only when it was inside the row and hiding a button took it away; focus
    // elsewhere is left alone.
    if (rowHadFocus && !rowHasFocus())
        (signedIn ? m_signOutButton : m_signInButton)->setFocus(Qt::OtherFocusReason);
    // Reloading replaces any unsaved text in the field with the stored address.
    m_serverField->setText(Settings::shared().veskelServerURLString());
    m_serverError->hide();
}

bool AccountPrefsView::storeServerAddress()
{
    // Signing out below reloads the field from the settings: keep what was typed.
    const QString typed = m_serverField->text();
    const auto address = serverAddress(typed);
    if (!address) {
        m_serverError->show();
        return false;
    }
    m_serverError->hide();
    Settings& settings = Settings::shared();
    // Addresses are compared after path normalisation with every trailing slash removed, so a
    // server URL with a trailing slash and the same URL without one count as the same server.
    const auto same = [](const QUrl& a, const QUrl& b) {
        const auto text = [](const QUrl& url) {
            QString s = url.toString(QUrl::NormalizePathSegments);
            while (s.endsWith(QLatin1Char('/')))
                s.chop(1);
            return s;
        };
        return text(a) == text(b);
    };
    // The token belongs to the server that issued it: sign out there before pointing elsewhere.
    // A pending device code belongs to it too and must not be polled at the new address.
    if (!same(*address, settings.veskelServerURL())) {
        // cancelSignIn runs before the signed-in check, so a device code still waiting for
        // approval is dropped even when no one is signed in.
        m_account.cancelSignIn();
        if (m_account.isSignedIn())
            m_account.signOut();
    }
    // The trimmed-away spaces and the typed form are stored as typed, not the parsed URL; the
    // field then shows what the settings report back.
    settings.setVeskelServerURLString(typed);
    m_serverField->setText(settings.veskelServerURLString());
    return true;
}

void AccountPrefsView::serverChanged()
{
    // The result is not needed here: a refused address has already shown the error label.
    storeServerAddress();
}

void AccountPrefsView::signInTapped()
{
    if (!storeServerAddress())
        return;
    m_account.signIn();
    // Renders the state signIn left right away, without waiting for the change notification.
    loadValues();
}

void AccountPrefsView::signOutTapped()
{
    m_account.signOut();
    loadValues();
}

void AccountPrefsView::openConsoleTapped()
{
    const QUrl url = Settings::shared().veskelServerURL();
    const QString scheme = url.scheme().toLower();
    // Any other scheme in the stored address opens nothing.
    if (scheme == QLatin1String("https") || scheme == QLatin1String("http"))
        m_opener(url);
}
