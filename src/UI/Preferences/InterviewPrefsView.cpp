/*
 * Builds the Interview pane and keeps its status line in step with two readings taken through
 * callables: whether the user is signed in, and the prompt's status string. The constructor uses
 * the shared account and the shared profile store when no callable is given, creates the labels
 * and button, lays them out, and reads the status once. showEvent reads it again each time the
 * pane appears, so the line shows the state at showing time and does not follow later changes
 * while the pane stays visible. The button only opens the shared prompt manager window.
 */
#include "UI/Preferences/InterviewPrefsView.h"

#include "Services/Veskel/InterviewProfileStore.h"
#include "Services/Veskel/VeskelAccount.h"
#include "UI/InterviewPrompt/InterviewPromptWindowController.h"
#include "UI/Preferences/PrefsPaneStyle.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Style = PrefsPaneStyle;

// An empty std::function is replaced by a reader of the shared singleton, so both members can
// always be called in refreshStatus.
InterviewPrefsView::InterviewPrefsView(QWidget* parent, SignedIn signedIn, PromptStatus promptStatus)
    : QWidget(parent)
    , m_signedIn(signedIn ? std::move(signedIn) : SignedIn([] { return VeskelAccount::shared().isSignedIn(); }))
    , m_promptStatus(promptStatus ? std::move(promptStatus)
                                  : PromptStatus([] { return InterviewProfileStore::shared().promptStatus(); }))
{
    // The widgets are created here; buildUI only styles and places them.
    m_statusLabel = Style::makePlainLabel(QString(), this);
    m_detailLabel = Style::makePlainLabel(
        QStringLiteral("Brinvo generates a personal system prompt from your CV, target role and the job you're "
                       "interviewing for. AI Assist uses it in every answer."),
        this);
    m_openButton = new QPushButton(QStringLiteral("Open Prompt Manager…"), this);
    buildUI();
    refreshStatus();
}

void InterviewPrefsView::buildUI()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(Style::kMargin, Style::kMargin, Style::kMargin, Style::kMargin);
    layout->setSpacing(0);
    layout->addWidget(Style::makeSectionHeader(QStringLiteral("Interview Prompt:"), this));
    layout->addSpacing(8);

    // The detail text is 12/13 of the widget's font size: with a 13 pt base it comes out at 12 pt.
    const double base = font().pointSizeF();
    QFont detailFont = font();
    detailFont.setPointSizeF(base * 12.0 / 13.0);
    m_detailLabel->setFont(detailFont);
    m_detailLabel->setWordWrap(true);
    QPalette secondary = m_detailLabel->palette();
    secondary.setColor(QPalette::WindowText, Style::secondaryTextColor(this));
    m_detailLabel->setPalette(secondary);
    layout->addWidget(m_detailLabel);
    layout->addSpacing(12);

    // The status line starts from the detail font, so it keeps the reduced size and only gains a
    // medium weight.
    QFont statusFont = detailFont;
    statusFont.setWeight(QFont::Medium);
    m_statusLabel->setFont(statusFont);
    layout->addWidget(m_statusLabel);
    layout->addSpacing(16);

    connect(m_openButton, &QPushButton::clicked, this, &InterviewPrefsView::openManager);
    layout->addWidget(m_openButton, 0, Qt::AlignLeft);
    layout->addStretch(1);
}

void InterviewPrefsView::refreshStatus()
{
    // These defaults are what a signed-out user sees; the prompt status is not read at all then.
    QString text = QStringLiteral("Sign in to Brinvo to set up your prompt.");
    QColor color = Style::secondaryTextColor(this);
    if (m_signedIn()) {
        const QString status = m_promptStatus();
        // Only the exact strings ready, pending and failed are told apart; any other value falls
        // to the last branch. Pending keeps the secondary colour.
        if (status == QLatin1String("ready")) {
            text = QStringLiteral("✓ Your personal prompt is ready.");
            color = QColor(40, 167, 69);
        } else if (status == QLatin1String("pending")) {
            text = QStringLiteral("Your prompt is being generated…");
        } else if (status == QLatin1String("failed")) {
            text = QStringLiteral("The last generation failed — open the manager to retry.");
            color = QColor(215, 0, 21);
        } else {
            text = QStringLiteral("No prompt yet — open the manager to create one.");
        }
    }
    m_statusLabel->setText(text);
    // The colour goes in through the palette's WindowText role, which the label paints its text
    // with.
    QPalette palette = m_statusLabel->palette();
    palette.setColor(QPalette::WindowText, color);
    m_statusLabel->setPalette(palette);
}

void InterviewPrefsView::openManager()
{
    InterviewPromptWindowController::shared().show();
}

void InterviewPrefsView::showEvent(QShowEvent* event)
{
    // The base handler runs first, then a fresh reading on every show.
    QWidget::showEvent(event);
    refreshStatus();
}
