/*
 * Runs the onboarding wizard. shared() keeps one controller, which owns a fixed-size light window
 * whose canvas holds an aurora background, a content container and a footer with Back, step dots
 * and Continue. show() chooses the opening step, waiting on the sign-in screen while the stored
 * device token is still being read. render() then discards the old screen and builds the current
 * step's screen inside a transparent scroll area. transition() fades the old screen out through a
 * snapshot picture, renders, and fades the new one in. Continue, Return and account notifications
 * go through advance() until completeOnboarding closes the window and runs the completion. Profile
 * steps, permissions and the profile upload are separate helpers that share the draft, clock and
 * progress.
 */
#include "UI/Onboarding/OnboardingWindowController.h"

#include "Foundation/MainThread.h"
#include "Foundation/NotificationCenter.h"
#include "Platform/ActivationPolicy.h"
#include "Services/ShortcutRegistrations.h"
#include "Services/Veskel/InterviewProfileStore.h"
#include "Services/Veskel/VeskelAccount.h"
#include "UI/ButtonFocus.h"
#include "UI/ImageEffects.h"
#include "UI/Onboarding/Kit/AuroraBackgroundView.h"
#include "UI/Onboarding/Kit/GlassCardView.h"
#include "UI/Onboarding/Kit/PaddedTextFieldCell.h"
#include "UI/Onboarding/Kit/ParticleView.h"
#include "UI/Onboarding/Kit/PillButtons.h"
#include "UI/Onboarding/OnboardingCatalog.h"
#include "UI/Onboarding/OnboardingDemoView.h"
#include "UI/Onboarding/OnboardingProfileUpload.h"
#include "UI/Onboarding/OnboardingReadyScreen.h"
#include "UI/Onboarding/OnboardingWidgets.h"
#include "UI/Preferences/KeyRecorderView.h"
#include "UI/Preferences/ShortcutHoldingBox.h"
#include "UI/StatusMenu/TrayPresence.h"
#include "UI/SymbolCatalog.h"
#include "UI/WindowPresentation.h"
#include "Utilities/Settings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QIcon>
#include <QLabel>
#include <QLoggingCategory>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include <cmath>

Q_LOGGING_CATEGORY(lcOnboarding, "Onboarding")

namespace {

QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr)
{
    return OnboardingWidgets::label(text, font, color, parent);
}

void setLabelColor(QLabel* l, const QColor& color)
{
    OnboardingStyle::setTextColor(l, color);
}

using OnboardingWidgets::RowCard;
using OnboardingWidgets::rowCard;
using OnboardingWidgets::stack;
using OnboardingWidgets::titleLabel;

// On a screen narrower than the design the content keeps at least this width (the demo's), its
// side margins giving way first; the canvas is at least this small before the window scrolls.
constexpr int kLeastContentWidth = 680;
constexpr int kLeastSideMargin = 16;
// The least canvas is 680 + 2 * 16 = 712 wide and 360 high; below that, the window scrolls.
constexpr QSize kLeastCanvas(kLeastContentWidth + 2 * kLeastSideMargin, 360);

} // namespace

// The wizard's window: fixed size, light whatever the desktop theme; tells the controller when it
// is shown or hidden.
class OnboardingWindowController::Window : public QWidget {
public:
    // These window flags give a title bar with only a close button.
    explicit Window(OnboardingWindowController* controller)
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
        , controller(controller)
    {
        setWindowTitle(QStringLiteral("Welcome to Brinvo"));
        setWindowIcon(QIcon(QStringLiteral(":/AppIcon.svg")));
        // Closing only hides the window, so the controller can show the same window again. The
        // destructor deletes it.
        setAttribute(Qt::WA_DeleteOnClose, false);
        // A fixed light palette keeps the wizard light even under a dark desktop theme.
        QPalette pal;
        pal.setColor(QPalette::Window, QColor(246, 243, 255));
        pal.setColor(QPalette::WindowText, OnboardingStyle::ink());
        pal.setColor(QPalette::Base, Qt::white);
        pal.setColor(QPalette::AlternateBase, QColor(246, 243, 255));
        pal.setColor(QPalette::Text, OnboardingStyle::ink());
        pal.setColor(QPalette::Button, Qt::white);
        pal.setColor(QPalette::ButtonText, OnboardingStyle::ink());
        pal.setColor(QPalette::PlaceholderText, OnboardingStyle::textTertiary());
        pal.setColor(QPalette::Highlight, OnboardingStyle::violet());
        pal.setColor(QPalette::HighlightedText, Qt::white);
        pal.setColor(QPalette::ToolTipBase, Qt::white);
        pal.setColor(QPalette::ToolTipText, OnboardingStyle::ink());
        setPalette(pal);
        canvas = new Canvas(controller);
        // The canvas is placed at the design size, with kLeastCanvas as the smallest size it is
        // given.
        WindowPresentation::holdContent(this, canvas, QSize(kWindowWidth, kWindowHeight), false, kLeastCanvas);
    }

    // The wizard at its design size; where the screen is smaller it shrinks down to its least size,
    // its footer in view, and the window scrolls it below that.
    class Canvas : public QWidget {
    public:
        explicit Canvas(OnboardingWindowController* controller)
            : controller(controller)
        {
        }
        OnboardingWindowController* controller;

    protected:
        void resizeEvent(QResizeEvent* event) override
        {
            QWidget::resizeEvent(event);
            // Each canvas resize repositions the background, content area and footer.
            controller->layoutChrome();
        }
    };

    OnboardingWindowController* controller;
    Canvas* canvas = nullptr;

protected:
    // Escape closes the wizard, except in a text field: there it does what a field does (a
    // completer's popup takes it first; a selection is let go) and the typing stays.
    void keyPressEvent(QKeyEvent* event) override
    {
        // Other keys, and Escape with a modifier held, take the default handling.
        if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier) {
            QWidget::keyPressEvent(event);
            return;
        }
        // Only a line edit inside this window keeps Escape. It loses its selection while the
        // wizard stays open and the text stays as typed.
        if (auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget()); field && isAncestorOf(field)) {
            if (field->hasSelectedText())
                field->deselect();
            event->accept();
            return;
        }
        event->accept();
        close();
    }
    void showEvent(QShowEvent* event) override
    {
        QWidget::showEvent(event);
        controller->windowVisibilityChanged(true);
    }
    void hideEvent(QHideEvent* event) override
    {
        QWidget::hideEvent(event);
        controller->windowVisibilityChanged(false);
    }
};

OnboardingWindowController& OnboardingWindowController::shared()
{
    // Created on the first call and kept for the life of the program.
    static auto* controller = new OnboardingWindowController();
    return *controller;
}

const QStringList& OnboardingWindowController::preparingMessages()
{
    static const QStringList messages {
        QStringLiteral("Reading your CV\u2026"),
        QStringLiteral("Mapping your strongest skills\u2026"),
        QStringLiteral("Studying your target role\u2026"),
        QStringLiteral("Calibrating your personal answer style\u2026"),
        QStringLiteral("Assembling your interview copilot\u2026"),
    };
    return messages;
}

const QStringList& OnboardingWindowController::cvExtensions()
{
    static const QStringList extensions { "pdf", "doc", "docx", "txt", "rtf", "md" };
    return extensions;
}

OnboardingWindowController::OnboardingWindowController(Clock& clock, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
{
    // The order matters. The permissions step needs m_window, and buildChrome needs the window's
    // canvas, so both come after the window is created.
    m_profileSteps = new OnboardingProfileSteps(*this, m_progress, m_clock, this);
    // The upload asks the controller whether a failure will be shown on Ready; a successful save
    // rebuilds Ready if it is on screen.
    m_profileUpload = new OnboardingProfileUpload([this] { return showUploadFailureOnReady(); }, this);
    m_profileUpload->setOnSaved([this] { refreshReady(); });
    m_window = new Window(this);
    m_permissions = std::make_unique<OnboardingPermissionsStep>(m_clock, m_window, [this] { refreshFooter(); });
    buildChrome();
    QPointer<OnboardingWindowController> self(this);
    // The account notification may arrive on another thread. It is handled at once on the main
    // thread and posted there otherwise. The QPointer drops the call if the controller has gone by
    // the time the call runs.
    m_observers << NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::veskelAccountDidChange), this,
        [self](const QVariantMap&) {
            MainThread::isCurrent() ? (self ? self->accountDidChange() : void())
                                    : MainThread::post([self] {
                                          if (self)
                                              self->accountDidChange();
                                      });
        });
    // The answers sent from the Interview Prompt window: Ready on screen says they are saved.
    m_observers << NotificationCenter::shared().addObserver(QString::fromLatin1(UnsentProfileStore::kSentNotification), this,
        [self](const QVariantMap&) {
            // This one is always posted, even from the main thread, so Ready is refreshed outside
            // the sender's call.
            MainThread::post([self] {
                if (self)
                    self->refreshReady();
            });
        });
}

OnboardingWindowController::~OnboardingWindowController()
{
    // Observers are removed first, so no notification reaches a controller that is being torn
    // down.
    for (const NotificationCenter::Token token : std::as_const(m_observers))
        NotificationCenter::shared().removeObserver(token);
    stopTimers();
    cancelFade();
    if (m_demoView)
        m_demoView->stop();
    m_permissions.reset(); // joins its queue: no check lands after this
    // m_window is held through a QPointer, so this deletes the window, or nothing if it is already
    // gone.
    delete m_window.data();
}

QWidget* OnboardingWindowController::window() const
{
    return m_window;
}

// MARK: - Chrome

void OnboardingWindowController::buildChrome()
{
    // Everything is parented to the canvas, so layoutChrome positions it by the canvas size.
    QWidget* w = m_window->canvas;
    m_background = new AuroraBackgroundView(w, m_clock);
    m_contentContainer = new QWidget(w);
    auto* content = new QVBoxLayout(m_contentContainer);
    content->setContentsMargins(0, 0, 0, 0);
    m_backButton = new GhostPillButton(QStringLiteral("Back"), w);
    m_stepDots = makeLabel(QString(), OnboardingStyle::systemFont(11, QFont::Bold), OnboardingStyle::textTertiary(), w);
    m_stepDots->setAlignment(Qt::AlignCenter);
    m_continueButton = new GradientPillButton(QStringLiteral("Continue"), w);
    connect(m_backButton, &QPushButton::clicked, this, &OnboardingWindowController::handleBack);
    connect(m_continueButton, &QPushButton::clicked, this, &OnboardingWindowController::handleContinue);
    // Return presses the ringed button, as Space does; elsewhere Continue while it is shown and enabled.
    for (int key : { int(Qt::Key_Return), int(Qt::Key_Enter) }) {
        // Both Return and Enter get the same handler.
        auto* shortcut = new QShortcut(QKeySequence(key), w);
        connect(shortcut, &QShortcut::activated, this, [this] {
            auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
            // A focused button other than Continue is clicked directly. Continue itself goes
            // through handleContinue, which checks the transition and visibility.
            if (focused && focused != m_continueButton && m_window->isAncestorOf(focused) && focused->isEnabled())
                focused->click();
            else if (m_continueButton->isVisible() && m_continueButton->isEnabled())
                handleContinue();
        });
    }
    layoutChrome();
}

void OnboardingWindowController::layoutChrome()
{
    // The Window constructor can resize the canvas before m_window is assigned or the buttons
    // exist, so layout waits until both are there.
    if (!m_window || !m_continueButton)
        return;
    const int w = m_window->canvas->width(), h = m_window->canvas->height();
    m_background->setGeometry(0, 0, w, h);
    m_background->lower();
    // Continue is at least 190 wide and sits 56 from the right and 24 from the bottom. Back
    // mirrors it 56 from the left.
    const QSize cont(std::max(190, m_continueButton->sizeHint().width()), m_continueButton->sizeHint().height());
    const QRect contRect(w - 56 - cont.width(), h - 24 - cont.height(), cont.width(), cont.height());
    m_continueButton->setGeometry(contRect);
    const QSize back = m_backButton->sizeHint();
    m_backButton->setGeometry(56, h - 24 - back.height(), back.width(), back.height());
    const QSize dots = m_stepDots->sizeHint();
    // The dots are centred across the canvas and on Continue's vertical centre.
    m_stepDots->setGeometry((w - dots.width()) / 2, contRect.center().y() - dots.height() / 2, dots.width(), dots.height());
    // The side margin is half of the spare width beyond 680, kept between 16 and 56. At 900 wide
    // the margin is 56; at 740 it is 30; at the least 712 it is 16, which still leaves 680 for
    // content.
    const int side = std::clamp((w - kLeastContentWidth) / 2, kLeastSideMargin, 56);
    // The content runs from kContentTop down to kContentGap above Continue's top edge.
    m_contentContainer->setGeometry(side, kContentTop, w - 2 * side, contRect.top() - kContentGap - kContentTop);
}

// While a screen fades, a still picture of it is drawn at the fade's opacity in place of the live
// screen, so a frame costs one blit instead of laying out and painting every control again.
class OnboardingWindowController::FadeSnapshot : public QWidget {
public:
    using QWidget::QWidget;
    QPixmap picture;
    double opacity = 1.0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setOpacity(opacity);
        p.drawPixmap(0, 0, picture);
    }
};

// When no snapshot is showing, the live page is fully opaque.
double OnboardingWindowController::contentOpacity() const
{
    return m_snapshot && m_snapshot->isVisible() ? m_snapshot->opacity : 1.0;
}

void OnboardingWindowController::setContentOpacity(double opacity)
{
    // Reaching full opacity swaps the live page back in and frees the picture. Calls while already
    // opaque change nothing.
    if (opacity >= 1.0) {
        if (m_snapshot && m_snapshot->isVisible()) {
            m_snapshot->hide();
            m_snapshot->picture = QPixmap();
            if (m_page)
                m_page->show();
        }
        return;
    }
    // The snapshot ignores the mouse, so clicks during a fade fall through to the container below.
    if (!m_snapshot) {
        m_snapshot = new FadeSnapshot(m_contentContainer);
        m_snapshot->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // Only the first call below 1 takes a picture; later frames only change the opacity and
    // repaint.
    if (!m_snapshot->isVisible()) {
        // The picture of the page on screen now (the old screen fading out, or the new one fading in).
        if (m_page) {
            // Activating the layout first gives a newly added page its final geometry before it is
            // grabbed.
            m_contentContainer->layout()->activate();
            m_snapshot->picture = m_page->grab();
            m_page->hide();
        }
        m_snapshot->setGeometry(m_contentContainer->rect());
        m_snapshot->show();
        m_snapshot->raise();
    }
    m_snapshot->opacity = opacity;
    m_snapshot->update();
}

void OnboardingWindowController::cancelFade()
{
    if (m_fadeTimer)
        m_fadeTimer->cancel();
    m_fadeTimer.reset();
}

void OnboardingWindowController::fade(double from, double to, double duration, std::function<void()> done)
{
    // A new fade replaces any running one and jumps straight to the new starting opacity.
    cancelFade();
    setContentOpacity(from);
    const double start = m_clock.monotonicNow();
    auto finish = std::make_shared<std::function<void()>>(std::move(done));
    m_fadeTimer = m_clock.scheduleRepeating(OnboardingStyle::kFrameInterval, this, [this, start, from, to, duration, finish] {
        // A duration of zero or less finishes on the first tick.
        const double t = duration > 0 ? (m_clock.monotonicNow() - start) / duration : 1.0;
        if (t < 1.0) {
            // Smoothstep easing: t = 0.25 gives 0.0625 * 2.5 = 0.15625, and t = 0.5 gives 0.5.
            const double eased = t * t * (3 - 2 * t);
            setContentOpacity(from + (to - from) * eased);
            return;
        }
        setContentOpacity(to);
        cancelFade();
        (*finish)();
    });
}

void OnboardingWindowController::windowVisibilityChanged(bool visible)
{
    // Only the permissions step reacts to the window being shown or hidden.
    if (m_currentStep == OnboardingStep::permissions)
        m_permissions->windowVisibilityChanged(visible);
}

bool OnboardingWindowController::hasActiveTimers() const
{
    for (const Timer& t : { m_fadeTimer, m_preparingTimer })
        if (t && t->isActive())
            return true;
    // No fade or preparing timer is running, so the answer depends on whether the permissions step
    // is still polling.
    return m_permissions->isPolling();
}

// MARK: - Opening, rendering and moving

void OnboardingWindowController::show(std::function<void()> completion)
{
    // show() can be called again after the wizard closes, so leftover timers, fades and transition
    // state are reset.
    m_completion = std::move(completion);
    m_draft.interviewInterested = Settings::shared().onboardingInterviewInterested();
    stopTimers();
    cancelFade();
    setContentOpacity(1.0);
    m_transitioning = false;
    // While the keyring has not given the stored sign-in yet, "signed out" is no answer: the
    // wizard waits on the sign-in screen, keeps the remembered step, and decides once it knows.
    const Settings::DeviceTokenState token = Settings::shared().deviceTokenState();
    // A token that is still being read, waiting for the keyring, or behind a locked keyring all
    // count as not yet known.
    m_awaitingToken = token == Settings::DeviceTokenState::reading || token == Settings::DeviceTokenState::waitingForKeyring
        || token == Settings::DeviceTokenState::keyringLocked;
    m_currentStep = m_awaitingToken ? OnboardingStep::signIn : openingStep();
    // A read under way is joined; a keyring that stayed locked is read again only by Sign In, as
    // a read opens its unlock prompt.
    if (m_awaitingToken && token != Settings::DeviceTokenState::keyringLocked) {
        // The first callback settles the opening step; the other two only refresh the sign-in
        // status.
        QPointer<OnboardingWindowController> self(this);
        Settings::shared().loadVeskelDeviceToken(
            [self] {
                if (self)
                    self->settleOpeningStep();
            },
            [self] {
                if (self)
                    self->renderSignInStatus();
            },
            [self] {
                if (self)
                    self->renderSignInStatus();
            });
    }
    render();
    WindowPresentation::presentCentred(m_window);
}

OnboardingStep OnboardingWindowController::openingStep() const
{
    return m_progress.openingStep(VeskelAccount::shared().isSignedIn(), interviewInterested());
}

void OnboardingWindowController::settleOpeningStep()
{
    // Once the opening step has been settled, later calls do nothing.
    if (!m_awaitingToken)
        return;
    if (Settings::shared().deviceTokenState() != Settings::DeviceTokenState::known) {
        renderSignInStatus();
        return;
    }
    m_awaitingToken = false;
    // If the user has moved on or a transition is already running, the wizard is left where it is.
    if (m_currentStep != OnboardingStep::signIn || m_transitioning)
        return;
    const OnboardingStep step = openingStep();
    if (step == OnboardingStep::signIn)
        render();
    else
        transition(step);
}

void OnboardingWindowController::render()
{
    qCInfo(lcOnboarding, "showing step %d", OnboardingSteps::rawValue(m_currentStep));
    // Progress records every step that is rendered.
    m_progress.shown(m_currentStep);

    // The demo is stopped before its page is discarded.
    if (m_demoView)
        m_demoView->stop();
    m_demoView = nullptr;
    if (m_page) {
        m_page->hide();
        m_contentContainer->layout()->removeWidget(m_page);
        // The page is deleted later rather than at once, so a handler still running in one of its
        // widgets can return first.
        m_page->deleteLater();
    }
    // Helper pointers into the old page are cleared, so later callbacks cannot reach widgets that
    // are being deleted.
    m_profileSteps->clear();
    m_preparingStatusLabel = nullptr;
    m_permissions->clear();
    m_heldShortcutNotes.clear();
    m_readyShows.reset();

    QWidget* screen = nullptr;
    switch (m_currentStep) {
    case OnboardingStep::signIn: screen = m_profileSteps->buildSignInStep(); break;
    case OnboardingStep::pitch: screen = buildPitchStep(); break;
    case OnboardingStep::interest: screen = m_profileSteps->buildInterestStep(); break;
    case OnboardingStep::role: screen = m_profileSteps->buildRoleStep(); break;
    case OnboardingStep::skills: screen = m_profileSteps->buildSkillsStep(); break;
    case OnboardingStep::cv: screen = m_profileSteps->buildCVStep(); break;
    case OnboardingStep::preparing: screen = buildPreparingStep(); break;
    case OnboardingStep::ready: screen = buildReadyStep(); break;
    case OnboardingStep::demo: screen = buildDemoStep(); break;
    case OnboardingStep::recordingModes: screen = buildRecordingModesStep(); break;
    case OnboardingStep::permissions: screen = m_permissions->buildPermissionsStep(interviewInterested()); break;
    case OnboardingStep::hotkeys: screen = buildHotkeysStep(); break;
    }
    // At the top of the content area, not stretched; a screen taller than the area (wide fonts)
    // scrolls instead of being squeezed.
    auto* page = new QWidget();
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->addWidget(screen);
    // The trailing stretch keeps the screen at the top of the page instead of spread over its
    // height.
    pageLayout->addStretch(1);
    auto* scroll = new QScrollArea();
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus); // the controls in it take the focus, not the page
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setWidget(page);
    // The scroll area, its viewport and the page are made transparent so the aurora background
    // shows through.
    for (QWidget* w : { static_cast<QWidget*>(scroll), scroll->viewport(), page }) {
        QPalette pal = w->palette();
        pal.setColor(QPalette::Window, Qt::transparent);
        pal.setColor(QPalette::Base, Qt::transparent);
        w->setPalette(pal);
        w->setAutoFillBackground(false);
    }
    const QColor ink = OnboardingStyle::ink();
    // A thin 6 px scrollbar in ink at alpha 60, with no arrows or page areas.
    scroll->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { width: 6px; background: transparent; margin: 0; }"
                       "QScrollBar::handle:vertical { background: rgba(%1,%2,%3,60); border-radius: 3px; min-height: 30px; }"
                       "QScrollBar::add-line, QScrollBar::sub-line, QScrollBar::add-page, QScrollBar::sub-page { height: 0; background: none; }")
            .arg(ink.red())
            .arg(ink.green())
            .arg(ink.blue()));
    m_screen = screen;
    m_page = scroll;
    m_contentContainer->layout()->addWidget(scroll);
    scroll->show();
    // The demo's one action, Ask AI, sits at the demo's bottom: where the page is shorter than
    // the step (a large scale), the page opens scrolled down to it once laid out.
    if (m_demoView) {
        QPointer<QScrollArea> page(scroll);
        QPointer<QWidget> action(m_demoView->askButton());
        // Queued so that it runs after the new page is laid out. The QPointers skip it if the page
        // or button has been replaced by then.
        QMetaObject::invokeMethod(scroll, [page, action] {
            if (page && action)
                page->ensureWidgetVisible(action, 0, 8);
        }, Qt::QueuedConnection);
    }
    // Hiding the snapshot makes the next setContentOpacity call below 1 grab the new page.
    if (m_snapshot && m_snapshot->isVisible()) {
        // Mid-fade: the next frame takes its picture from the new page.
        m_snapshot->hide();
        m_snapshot->picture = QPixmap();
    }
    // If the window is hidden, windowVisibilityChanged starts the poll when it is shown.
    if (m_currentStep == OnboardingStep::permissions && m_window->isVisible())
        m_permissions->startPermissionsPoll();
    refreshFooter();
}

void OnboardingWindowController::transition(OnboardingStep step)
{
    // The old step's timers and poll are stopped before m_currentStep changes.
    stopTimers();
    m_currentStep = step;
    if (!m_window->isVisible()) {
        // Nothing to fade behind a closed window.
        cancelFade();
        // With the window closed, the step is rendered at once at full opacity.
        setContentOpacity(1.0);
        m_transitioning = false;
        render();
        return;
    }
    m_transitioning = true;
    const double from = contentOpacity();
    QPointer<OnboardingWindowController> self(this);
    // The fade-out time is scaled by the current opacity. If a fade-in is interrupted at 0.4,
    // fading out takes 0.4 * kFadeOut.
    fade(from, 0.0, kFadeOut * from, [self] {
        if (!self)
            return;
        // The new step is rendered while the content is fully transparent. m_transitioning clears
        // only after the fade-in ends.
        self->render();
        self->fade(0.0, 1.0, kFadeIn, [self] {
            if (!self)
                return;
            self->m_transitioning = false;
            qCInfo(lcOnboarding, "step %d settled", OnboardingSteps::rawValue(self->m_currentStep));
        });
    });
}

void OnboardingWindowController::advance()
{
    if (m_currentStep == OnboardingStep::signIn) {
        // Leaving sign-in asks progress for the step after it.
        transition(m_progress.stepAfterSignIn(interviewInterested()));
        return;
    }
    // When there is no next step, onboarding completes.
    if (const auto next = OnboardingSteps::next(m_currentStep, interviewInterested()))
        transition(*next);
    else
        completeOnboarding();
}

void OnboardingWindowController::handleBack()
{
    // Back is ignored during a fade and on steps that do not allow it.
    if (m_transitioning)
        return;
    if (!OnboardingSteps::allowsBack(m_currentStep))
        return;
    if (const auto previous = OnboardingSteps::previous(m_currentStep, interviewInterested()))
        transition(*previous);
}

void OnboardingWindowController::handleContinue()
{
    // A transition fixes the step the footer was built for; a hidden Continue (the demo before its
    // answer) is not there to press.
    if (m_transitioning || m_continueButton->isHidden())
        return;
    // Each gated step checks the same condition that enables Continue, because Return can reach
    // handleContinue.
    switch (m_currentStep) {
    case OnboardingStep::signIn:
        if (VeskelAccount::shared().isSignedIn())
            advance();
        break;
    case OnboardingStep::interest:
        if (m_draft.interviewInterested.has_value())
            advance();
        break;
    case OnboardingStep::role:
        if (m_draft.hasRole())
            advance();
        break;
    case OnboardingStep::skills:
        // The skill fields are read into the draft before the step's widgets are destroyed.
        captureSkillFields();
        advance();
        break;
    case OnboardingStep::cv:
        captureSkillFields();
        // The upload starts before advancing, so it runs while Preparing shows.
        uploadProfile();
        advance();
        break;
    // Preparing advances from its own timer.
    case OnboardingStep::preparing: break;
    case OnboardingStep::permissions:
        if (allPermissionsGranted())
            advance();
        break;
    case OnboardingStep::hotkeys: completeOnboarding(); break;
    case OnboardingStep::pitch:
    case OnboardingStep::ready:
    case OnboardingStep::demo:
    case OnboardingStep::recordingModes: advance(); break;
    }
}

void OnboardingWindowController::accountDidChange()
{
    if (m_currentStep != OnboardingStep::signIn) {
        // Signed out on a later step (the service refused the sign-in, or a sign-out elsewhere):
        // sign-in comes first again, and signing in goes on from this step.
        if (!VeskelAccount::shared().isSignedIn()
            && Settings::shared().deviceTokenState() == Settings::DeviceTokenState::known)
            transition(OnboardingStep::signIn);
        return;
    }
    // Before the token is known, this change may settle the opening step.
    if (m_awaitingToken) {
        settleOpeningStep();
        return;
    }
    if (VeskelAccount::shared().isSignedIn()) {
        // Signing in on the sign-in screen moves on, unless a fade is already running.
        if (!m_transitioning)
            advance();
    } else {
        renderSignInStatus();
    }
}

void OnboardingWindowController::uploadProfile()
{
    // Signed out, the upload fails at once and the answers are kept as for any failure.
    if (!m_draft.hasRole() || !interviewInterested())
        return;
    // A CV is sent as a local file path when one was picked.
    std::optional<QString> cvPath;
    if (m_draft.cvURL)
        cvPath = m_draft.cvURL->toLocalFile();
    // A failure keeps the answers for the Interview Prompt window, where Generate sends them again.
    // The next launch opens Ready, also after a kill before Preparing shows: it is stored, and
    // written with the answers, before they leave.
    m_progress.shown(OnboardingStep::preparing);
    // The two empty strings are passed as they are. When the upload finishes, the stored interview
    // profile is refreshed.
    m_profileUpload->start({ m_draft.targetRole(), m_draft.allHardSkills(), m_draft.allSoftSkills(), cvPath, QString(), QString() },
        [] { InterviewProfileStore::shared().refresh(); });
}

std::optional<QString> OnboardingWindowController::profileUploadFailure() const
{
    return m_profileUpload->failure();
}

// The return value tells the upload whether its failure will appear in this window. A hidden or
// minimised window, or a step other than Preparing or Ready, answers false.
bool OnboardingWindowController::showUploadFailureOnReady()
{
    if (!m_window->isVisible() || m_window->isMinimized())
        return false;
    if (m_currentStep == OnboardingStep::preparing)
        return true; // Ready, next, is built with it
    if (m_currentStep != OnboardingStep::ready)
        return false;
    // Ready on screen without it is built again; while the fade has not built Ready yet, it will be.
    refreshReady();
    return true;
}

void OnboardingWindowController::refreshReady()
{
    // Ready is refreshed only when it is on screen and has recorded what it shows.
    if (m_currentStep != OnboardingStep::ready || !m_readyShows)
        return;
    // Ready is rebuilt only when the upload state differs from what it shows, so repeated
    // notifications do not reset it.
    if (*m_readyShows != OnboardingReadyScreen::profileState(m_profileUpload->isRunning(), m_profileUpload->saved(), profileUploadFailure()))
        render();
}

void OnboardingWindowController::completeOnboarding()
{
    // The completed state is stored before the window closes.
    Settings::shared().setOnboardingState(Settings::OnboardingState::completed);
    m_progress.completed();
    stopTimers();
    cancelFade();
    setContentOpacity(1.0);
    m_transitioning = false;
    m_window->close();
    // With onboarding done, the program drops to accessory activation.
    ActivationPolicy::set(ActivationPolicy::Policy::accessory);
    InterviewProfileStore::shared().refresh();
    // The completion is exchanged out, so it runs at most once even if completion is reached
    // again.
    if (auto completion = std::exchange(m_completion, {}))
        completion();
}

void OnboardingWindowController::stopTimers()
{
    if (m_preparingTimer)
        m_preparingTimer->cancel();
    m_preparingTimer.reset();
    // The fade timer is stopped separately, through cancelFade.
    m_permissions->stopPermissionsPoll();
}

void OnboardingWindowController::refreshFooter()
{
    const OnboardingStep step = m_currentStep;
    m_backButton->setVisible(OnboardingSteps::allowsBack(step));
    // Continue is hidden on Preparing, and on the demo until its answer completes.
    m_continueButton->setVisible(step != OnboardingStep::preparing && (step != OnboardingStep::demo || m_demoAnswerComplete));

    QStringList dots;
    // Preparing has no dot of its own and lights Ready's. Every other step in the list shows a
    // hollow dot.
    const OnboardingStep filled = step == OnboardingStep::preparing ? OnboardingStep::ready : step;
    for (OnboardingStep s : OnboardingSteps::progressSteps(interviewInterested()))
        dots << (s == filled ? QStringLiteral("\u25CF") : QStringLiteral("\u25CB"));
    m_stepDots->setText(dots.join(QStringLiteral("  ")));

    // Sets the button text and enabled state together for each step.
    auto set = [this](const char* title, bool enabled) {
        m_continueButton->setText(QString::fromUtf8(title));
        // Disabled under the focus, Continue leaves it on the window rather than on Back, where
        // the next Return would go a step back.
        if (enabled)
            m_continueButton->setEnabled(true);
        else
            ButtonFocus::disable(m_continueButton);
    };
    switch (step) {
    case OnboardingStep::signIn: set("Continue", VeskelAccount::shared().isSignedIn()); break;
    case OnboardingStep::pitch: set("Set me up", true); break;
    case OnboardingStep::interest: set("Continue", m_draft.interviewInterested.has_value()); break;
    case OnboardingStep::role: set("Continue", m_draft.hasRole()); break;
    case OnboardingStep::skills: set("Continue", true); break;
    case OnboardingStep::cv: set("Build my setup", m_draft.cvURL.has_value()); break;
    case OnboardingStep::preparing: break;
    case OnboardingStep::ready: set("See it in action", true); break;
    case OnboardingStep::demo: set("Continue", true); break;
    case OnboardingStep::recordingModes: set("Continue", true); break;
    case OnboardingStep::permissions: set("Continue", allPermissionsGranted()); break;
    case OnboardingStep::hotkeys: set("Finish", true); break;
    }
    // The button text can change Continue's width, so the footer is laid out again.
    layoutChrome();
}

// MARK: - Pitch and recording modes

QWidget* OnboardingWindowController::buildPitchStep()
{
    auto* root = new QWidget();
    QVBoxLayout* layout = stack(root, 18);
    layout->addWidget(headerStack(QStringLiteral("The interview copilot"),
        OnboardingStyle::accentTitle(QStringLiteral("Hear the question. See the "), QStringLiteral("answer."), 30),
        QStringLiteral("Brinvo listens to your call, transcribes it live, and drafts a sharp personal answer in an "
                       "overlay next to your call.")));
    // One feature card per catalog entry, in catalog order.
    for (const auto& f : OnboardingCatalog::pitchFeatures())
        layout->addWidget(new FeatureCardView(f.symbol, f.title, f.blurb));
    return root;
}

QWidget* OnboardingWindowController::buildRecordingModesStep()
{
    auto* root = new QWidget();
    QVBoxLayout* layout = stack(root, 14);
    // The voice shortcut's live text, if it has one, and whether the tray is shown both shape the
    // subtitle.
    const std::optional<QString> voiceKeys = ShortcutRegistrations::liveShortcutText(KeyRecorderView::Binding::voice);
    layout->addWidget(headerStack(QStringLiteral("Your recording toolkit"),
        OnboardingStyle::accentTitle(QStringLiteral("Every way to "), QStringLiteral("record."), 28),
        OnboardingCatalog::recordingModesSubtitle(voiceKeys, TrayPresence::shown())));
    for (const auto& f : OnboardingCatalog::recordingModes())
        layout->addWidget(new FeatureCardView(f.symbol, f.title, f.blurb));
    return root;
}

// MARK: - Preparing, ready, demo

QWidget* OnboardingWindowController::buildPreparingStep()
{
    auto* root = new QWidget();
    QVBoxLayout* layout = stack(root, 0);
    auto* particles = new ParticleView(nullptr, m_clock);
    // The particle view has a fixed 330 px height, with the title and status line below it.
    particles->setFixedHeight(330);
    layout->addWidget(particles);
    layout->addSpacing(4);
    QLabel* title = titleLabel(OnboardingStyle::accentTitle(QStringLiteral("Preparing your "), QStringLiteral("personal setup."), 26));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    layout->addSpacing(12);
    // The first message is shown at build time. The timer starts from index 0 and shows each later
    // one.
    m_preparingStatusLabel = makeLabel(preparingMessages().first(), OnboardingStyle::systemFont(13), OnboardingStyle::textSecondary());
    m_preparingStatusLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_preparingStatusLabel);
    m_preparingMessageIndex = 0;
    QPointer<OnboardingWindowController> self(this);
    // With five messages, ticks 1 to 4 show the rest; on the fifth tick the index reaches 5, and
    // the timer cancels itself and advances.
    m_preparingTimer = m_clock.scheduleRepeating(kPreparingInterval, this, [self] {
        if (!self)
            return;
        ++self->m_preparingMessageIndex;
        if (self->m_preparingMessageIndex < preparingMessages().size()) {
            // The label can already be gone after a render, in which case the tick only counts.
            if (self->m_preparingStatusLabel)
                self->m_preparingStatusLabel->setText(preparingMessages().at(self->m_preparingMessageIndex));
            return;
        }
        if (self->m_preparingTimer)
            self->m_preparingTimer->cancel();
        self->m_preparingTimer.reset();
        self->advance();
    });
    return root;
}

QWidget* OnboardingWindowController::buildReadyStep()
{
    const std::optional<QString> failure = profileUploadFailure();
    const auto state = OnboardingReadyScreen::profileState(m_profileUpload->isRunning(), m_profileUpload->saved(), failure);
    // The state is recorded so that refreshReady can tell whether the screen needs rebuilding.
    m_readyShows = state;
    return OnboardingReadyScreen::build(state, m_draft.targetRole(), failure.value_or(QString()), m_clock);
}

QWidget* OnboardingWindowController::buildDemoStep()
{
    auto* root = new QWidget();
    QVBoxLayout* layout = stack(root, 14);
    layout->addWidget(headerStack(QStringLiteral("Live demo"),
        OnboardingStyle::accentTitle(QStringLiteral("Watch Brinvo "), QStringLiteral("in action."), 26),
        QStringLiteral("A real call: the interviewer speaks, the transcript follows live, and the moment the question "
                       "lands \u2014 the answer is already streaming.")));
    auto* demo = new OnboardingDemoView(m_clock);
    // The flag is reset for each build, so Continue stays hidden until this run of the demo
    // finishes its answer.
    m_demoAnswerComplete = false;
    QPointer<OnboardingWindowController> self(this);
    demo->onAnswerComplete = [self] {
        if (!self)
            return;
        self->m_demoAnswerComplete = true;
        self->refreshFooter();
    };
    demo->setFixedHeight(416);
    layout->addWidget(demo);
    // The demo is kept so render and the destructor can stop it, and render can scroll to its Ask
    // button.
    m_demoView = demo;
    demo->start();
    return root;
}

// MARK: - Shortcuts

QWidget* OnboardingWindowController::buildHotkeysStep()
{
    // One card per row, then the shortcut holding box.
    auto* root = new QWidget();
    QVBoxLayout* layout = stack(root, 14);
    // Without a tray the program is reached through its shortcuts, and Preferences by starting it again.
    const bool tray = TrayPresence::shown();
    layout->addWidget(headerStack(QStringLiteral("You're all set"),
        tray ? OnboardingStyle::accentTitle(QStringLiteral("Brinvo lives in your "), QStringLiteral("tray."), 28)
             : OnboardingStyle::accentTitle(QStringLiteral("Brinvo answers your "), QStringLiteral("shortcuts."), 28),
        tray ? QStringLiteral("No window to hunt for \u2014 the Brinvo icon sits in your panel's tray. Two shortcuts are the whole manual.")
             : QStringLiteral("No window to hunt for \u2014 press a shortcut in any app. Three shortcuts are the whole manual.")));
    const Settings& settings = Settings::shared();
    const bool interview = interviewInterested();
    // A row's binding is set only for shortcuts that can fail to register; rows without one are
    // never checked.
    struct Row {
        const char* symbol;
        const char* title;
        QString blurb;
        QStringList keys;
        std::optional<KeyRecorderView::Binding> binding = std::nullopt;
    };
    using Binding = KeyRecorderView::Binding;
    // The first row depends on the tray. With a tray, its keys are empty and it shows a "tray"
    // keycap; without a tray, it points to the app menu.
    const Row rows[] = {
        tray ? Row { "menubar.rectangle", "Your home base \u2014 the tray icon",
                   QStringLiteral("Click it anytime to start or stop recordings, switch modes, open Ask AI, replay this onboarding "
                                  "or change Preferences."),
                   {} }
             : Row { "gearshape", "Your home base \u2014 Preferences",
                   QStringLiteral("Start Brinvo again from your applications menu while it runs: Preferences opens, with "
                                  "your shortcuts, account and interview prompt."),
                   { QStringLiteral("app menu") } },
        { "waveform", "Start or stop recording",
            interview ? QStringLiteral("Begins live transcription of the call \u2014 your mic and the interviewer's audio. During a "
                                       "meeting it also shows or hides the panel.")
                      : QStringLiteral("Begins recording in your chosen mode \u2014 live AI, meeting recording or a voice note. Press "
                                       "again to stop."),
            KeyRecorderView::keycapParts(settings.voiceHotkeyKeyCode(), settings.voiceHotkeyModifiers()), Binding::voice },
        { "character.cursor.ibeam", "Dictate into any app",
            QStringLiteral("Press to start a voice note, speak, press again \u2014 the transcript pastes right where you're typing."),
            KeyRecorderView::keycapParts(settings.voicePasteHotkeyKeyCode(), settings.voicePasteHotkeyModifiers()),
            Binding::voicePaste },
        { "clock.arrow.circlepath", "Browse your recording history",
            QStringLiteral("Opens a searchable panel with every past transcript \u2014 review, copy or paste any recording later."),
            KeyRecorderView::keycapParts(settings.hotkeyKeyCode(), settings.hotkeyModifiers()), Binding::history },
        { "bolt.fill", "Ask AI when a question lands",
            interview ? QStringLiteral("One click in the Brinvo panel drafts your answer \u2014 exactly like you saw in the demo.")
                      : QStringLiteral("One click in the Brinvo panel drafts an answer from the live transcript."),
            { QStringLiteral("\u26A1 Ask AI") } },
    };
    // A shortcut another program held may be free by now.
    if (m_shortcutRetry)
        m_shortcutRetry();
    // Each row becomes a card. Its description is replaced by the failure reason when the shortcut
    // is not held.
    for (const Row& row : rows) {
        // A shortcut without a grab is not active: say why, as the Hotkey pane does, and where to change it.
        const HotkeyFailure failure = row.binding && m_shortcutFailureQuery ? m_shortcutFailureQuery(*row.binding) : HotkeyFailure::none;
        const bool held = failure != HotkeyFailure::none;
        // For example, keys {"Ctrl","Shift","V"} give "Ctrl+Shift+V: " followed by the reason and
        // where to change it.
        QString blurb = held ? row.keys.join(QLatin1Char('+')) + QStringLiteral(": ") + hotkeyFailureText(failure)
                + QStringLiteral(" Change it in Preferences \u2192 Hotkey.")
                             : row.blurb;
        // How the shortcuts are held is told once, in the holding box below; a live one that acts
        // only in X11 windows says so in its row.
        const bool x11Only = row.binding && !held && HotkeyRegistrar::shared().scope() == HotkeyScope::x11WindowsOnly;
        // The note about X11 windows is added only to live shortcuts when the registrar's scope is
        // limited to X11 windows.
        if (x11Only)
            blurb += QStringLiteral(" Active only while an X11 window is in front.");
        RowCard card = rowCard(QString::fromUtf8(row.symbol), QString::fromUtf8(row.title), blurb, true, 18);
        if (x11Only)
            setLabelColor(card.description, OnboardingStyle::errorText());
        // Descriptions of shortcuts that are not held are kept in m_heldShortcutNotes, which
        // render clears with the page.
        if (held) {
            setLabelColor(card.description, OnboardingStyle::errorText());
            m_heldShortcutNotes.append(card.description);
        }
        // The keycaps are centred vertically in the card's trailing row.
        card.trailing->addWidget(keycapRow(row.keys.isEmpty() ? QStringList { QStringLiteral("tray") } : row.keys), 0, Qt::AlignVCenter);
        layout->addWidget(card.card);
    }
    // How the desktop holds them, and its one question where it asks, in one line with where to
    // change them.
    auto* holding = new ShortcutHoldingBox(root);
    // The box is parented to root and also added to the layout below the cards.
    holding->setNote(QStringLiteral("Change the shortcuts anytime in Preferences \u2192 Hotkey."));
    layout->addWidget(holding);
    return root;
}
