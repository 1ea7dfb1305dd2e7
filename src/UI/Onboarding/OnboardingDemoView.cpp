/*
 * Plays a scripted demo over a mock call window. A repeating poll reads the demo video's position,
 * and tick() shows each caption word whose time has passed; after kArmTime the Ask AI button is
 * enabled, and a FrameTicker repaints it so it pulses. A click plays a press animation, waits
 * kAnswerDelay, then streams a canned answer into the overlay step by step and calls
 * onAnswerComplete at the end. Showing and hiding resume and pause playback, and stop() cancels
 * every timer and drops the player. When the video cannot be found, copied or played, every
 * caption is revealed at once so the button still arms.
 */
#include "UI/Onboarding/OnboardingDemoView.h"

#include "UI/ButtonFocus.h"
#include "UI/ImageEffects.h"
#include "UI/Onboarding/Kit/FrameTicker.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/Onboarding/OnboardingWidgets.h"
#include "Utilities/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcOnboardingDemo, "OnboardingDemo")

namespace {

// One factory shared by setPlayerFactory() and start() for every view; while it is empty, start()
// uses createMultimedia().
OnboardingDemoView::PlayerFactory& factoryOverride()
{
    static OnboardingDemoView::PlayerFactory factory;
    return factory;
}

// Empty means the bundled ":/OnboardingDemo.mp4".
QString& resourceOverride()
{
    static QString path;
    return path;
}

// Components run from 0 to 1.
QColor rgb(double r, double g, double b, double a = 1.0)
{
    return QColor::fromRgbF(float(r), float(g), float(b), float(a));
}

using OnboardingWidgets::label;
using OnboardingStyle::setTextColor;

// A plain rounded box.
class Box : public QWidget {
public:
    Box(const QColor& fill, qreal radius, const QColor& border, QWidget* parent)
        : QWidget(parent)
        , fill(fill)
        , radius(radius)
        , border(border)
    {
    }
    QColor fill;
    qreal radius;
    QColor border;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // The half-pixel inset puts the 1 px border on pixel centres inside the widget, so its
        // edges are not clipped.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
        p.fillPath(path, fill);
        if (border.alpha() > 0) {
            p.setPen(QPen(border, 1));
            p.drawPath(path);
        }
    }
};

// The overlay panel with its soft drop shadow painted around it.
class OverlayPanel : public QWidget {
public:
    // The margin on each side of the panel that the shadow is painted into.
    static constexpr int kShadow = 18;
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The top inset is kShadow − 8 and the bottom kShadow + 8, so the panel sits 8 px higher
        // and leaves room for the shadow below it. A 352 px wide widget gives a 316 px panel.
        const QRectF panel = QRectF(rect()).adjusted(kShadow, kShadow - 8, -kShadow, -kShadow - 8);
        // A few widening translucent rings stand in for the blurred shadow, offset 8 downwards.
        for (int i = kShadow; i > 0; i -= 3) {
            QPainterPath ring;
            ring.addRoundedRect(panel.translated(0, 8).adjusted(-i, -i, i, i), 12 + i, 12 + i);
            // Rings run for i = 18, 15, 12, 9, 6, 3. The alpha is 0 at i = 18 and about 9 at i =
            // 3, and rings overlap, so the shadow darkens towards the panel.
            p.fillPath(ring, QColor(0, 0, 0, int(0.55 * 255 * 0.08 * (1.0 - double(i) / kShadow))));
        }
        QPainterPath path;
        path.addRoundedRect(panel.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        p.fillPath(path, rgb(0.078, 0.075, 0.129, 0.92));
        p.setPen(QPen(QColor(255, 255, 255, int(0.12 * 255)), 1));
        p.drawPath(path);
    }
};

} // namespace

// The overlay's Ask AI button: a violet rounded box drawn at the current pulse or press scale.
class OnboardingDemoView::AskButton : public QPushButton {
public:
    explicit AskButton(OnboardingDemoView* view)
        : QPushButton(view)
        , view(view)
    {
        // 110 × 38 in all, with the 100 × 28 box inside it; a scale up to 1.1 keeps the box's
        // width within the button.
        setFixedSize(100 + 2 * kRoom, 28 + 2 * kRoom);
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setFont(OnboardingStyle::systemFont(11, QFont::Bold));
    }
    OnboardingDemoView* view;
    // Set only by refreshAskButton(); it makes the box fully opaque while the press shows.
    bool pressedLook = false;

protected:
    // Room on every side for the pulse to grow into: the box is drawn inside it.
    static constexpr int kRoom = 5;
    QRect boxRect() const { return rect().adjusted(kRoom, kRoom, -kRoom, -kRoom); }

    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Scaling about the centre makes the pulse grow equally on every side.
        const double scale = view->askScale();
        p.translate(width() / 2.0, height() / 2.0);
        p.scale(scale, scale);
        p.translate(-width() / 2.0, -height() / 2.0);
        // Opacity is 1.0 while pressed, 0.9 when enabled and 0.35 while disabled before arming.
        const double alpha = pressedLook ? 1.0 : (isEnabled() ? 0.9 : 0.35);
        QPainterPath path;
        path.addRoundedRect(QRectF(boxRect()), 8, 8);
        p.fillPath(path, OnboardingStyle::withAlpha(OnboardingStyle::violet(), alpha));
        p.setPen(Qt::white);
        p.setFont(font());
        p.drawText(boxRect(), Qt::AlignCenter, text());
        if (hasFocus())
            OnboardingStyle::paintFocusRing(p, QRectF(boxRect()), 8);
    }
};

namespace {

// Where the layout puts the Ask AI box; keeps the button over it.
class AskSlot : public QWidget {
public:
    AskSlot(QWidget* button, QWidget* parent)
        : QWidget(parent)
        , button(button)
    {
        // Clicks pass through the slot to the button lying over it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QWidget* button;

protected:
    void moveEvent(QMoveEvent*) override { place(); }
    void resizeEvent(QResizeEvent*) override { place(); }
    void showEvent(QShowEvent*) override { place(); }

private:
    void place()
    {
        // The room is (110 − 100) / 2 = 5, so the button moves 5 px left and up from the slot and
        // its box covers the slot exactly. Button and slot share the overlay as parent, so their
        // coordinates match.
        const int room = (button->width() - width()) / 2;
        button->move(geometry().topLeft() - QPoint(room, room));
        // The button is kept above the other widgets in the overlay.
        button->raise();
    }
};

} // namespace

// Times are seconds into the video; the table's order is the order words are shown.
const std::vector<OnboardingDemoView::TimedWord>& OnboardingDemoView::line1()
{
    static const std::vector<TimedWord> table {
        { 0, "Brinvo" }, { 1.0, "has" }, { 1.32, "the" }, { 1.48, "best" }, { 1.72, "AI" }, { 2.04, "to" },
        { 2.48, "immediately" }, { 2.9, "transcribe" }, { 3.34, "the" }, { 3.78, "meeting" }, { 3.82, "and" },
        { 4.16, "answer" }, { 4.54, "the" }, { 4.78, "questions" }, { 5.16, "right" }, { 5.48, "on" },
        { 5.7, "the" }, { 5.72, "go" }, { 5.94, "with" }, { 6.14, "AI." },
    };
    return table;
}

// The second line starts at 7.3 s. revealAll() reads the last entry, so this table must not be
// empty.
const std::vector<OnboardingDemoView::TimedWord>& OnboardingDemoView::line2()
{
    static const std::vector<TimedWord> table {
        { 7.3, "Here" }, { 7.4, "is" }, { 7.5, "the" }, { 7.68, "example." }, { 8.62, "Can" }, { 8.74, "you" },
        { 8.94, "please" }, { 9.36, "invert" }, { 9.7, "binary" }, { 10.44, "tree" }, { 10.74, "for" },
        { 10.96, "me" }, { 11.2, "in" }, { 11.64, "Python?" },
    };
    return table;
}

const QString& OnboardingDemoView::answer()
{
    static const QString text = QStringLiteral(
        "Swap the children at every node, recursively:\n\ndef invert(root):\n    if root:\n        root.left, "
        "root.right = \\\n            invert(root.right), invert(root.left)\n    return root\n\nO(n) time, O(h) "
        "space. Mention BFS as the iterative alternative.");
    return text;
}

QString OnboardingDemoView::streamedAnswer() const
{
    // The part of the answer streamed so far.
    return answer().left(m_streamedCount);
}

// One paragraph per line, indented by its leading spaces, so a code line that wraps goes on at
// its own indentation instead of the panel's edge.
QString OnboardingDemoView::answerHtml(const QString& text, const QFontMetrics& metrics)
{
    // Each leading space becomes one space's width of margin: 8 spaces at 6 px each give 48 px. A
    // blank line becomes &nbsp; so it keeps its height, and the text is escaped so code characters
    // show literally.
    const int space = metrics.horizontalAdvance(QLatin1Char(' '));
    QString html;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        int indent = 0;
        while (indent < line.size() && line.at(indent) == QLatin1Char(' '))
            ++indent;
        const QString rest = line.mid(indent);
        html += QStringLiteral("<p style=\"margin:0; margin-left:%1px; white-space:pre-wrap\">%2</p>")
                    .arg(indent * space)
                    .arg(rest.isEmpty() ? QStringLiteral("&nbsp;") : rest.toHtmlEscaped());
    }
    return html;
}

void OnboardingDemoView::setPlayerFactory(PlayerFactory factory)
{
    // The factory is shared by every view and affects only later start() calls.
    factoryOverride() = std::move(factory);
}

void OnboardingDemoView::setVideoResource(const QString& resourcePath)
{
    resourceOverride() = resourcePath;
}

// Every word whose time has come, in table order: at 1.4 s the entries at 0, 1.0 and 1.32 qualify,
// giving the first three words joined by spaces.
QString OnboardingDemoView::wordsAt(const std::vector<TimedWord>& table, double seconds)
{
    QStringList words;
    for (const TimedWord& w : table)
        if (w.time <= seconds)
            words << QString::fromUtf8(w.word);
    return words.join(QLatin1Char(' '));
}

// The player takes a local file path, so the resource is copied to the private temp folder. A
// byte-identical copy already there is reused, and any failure gives nullopt, which start() treats
// as a missing video.
std::optional<QString> OnboardingDemoView::localVideoFile()
{
    const QString resource = resourceOverride().isEmpty() ? QStringLiteral(":/OnboardingDemo.mp4") : resourceOverride();
    QFile source(resource);
    if (!source.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString folder = AppPaths::privateTempFolder();
    if (folder.isEmpty())
        return std::nullopt;
    const QString target = QDir(folder).filePath(QStringLiteral("OnboardingDemo.mp4"));
    const QByteArray bytes = source.readAll();
    QFile existing(target);
    // The size check comes first, so a copy of a different size is never read in full.
    if (existing.open(QIODevice::ReadOnly) && existing.size() == bytes.size() && existing.readAll() == bytes)
        return target;
    // The existing file is closed before QSaveFile replaces it.
    existing.close();
    // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves the
    // earlier file in place.
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        return std::nullopt;
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    out.write(bytes);
    if (!out.commit())
        return std::nullopt;
    return target;
}

OnboardingDemoView::OnboardingDemoView(Clock& clock, QWidget* parent)
    : QWidget(parent)
    , m_clock(clock)
{
    // Each frame repaints only the Ask AI button, which buildUI() creates next.
    m_ticker = new FrameTicker(this, OnboardingStyle::kFrameInterval, clock, [this] { m_askButton->update(); });
    buildUI();
}

OnboardingDemoView::~OnboardingDemoView()
{
    // Timers and the player are released before the child widgets go.
    stop();
}

QPushButton* OnboardingDemoView::askButton() const
{
    return m_askButton;
}

void OnboardingDemoView::buildUI()
{
    // The mock call window.
    m_frame = new Box(rgb(0.08, 0.075, 0.13), 14, QColor(255, 255, 255, int(0.14 * 255)), this);
    auto* frameLayout = new QVBoxLayout(m_frame);
    frameLayout->setContentsMargins(1, 1, 1, 1);
    frameLayout->setSpacing(0);

    auto* titleBar = new Box(rgb(0.11, 0.10, 0.16), 13, Qt::transparent, m_frame);
    // layoutOverlay() keeps the panel below this 34 px bar.
    titleBar->setFixedHeight(34);
    auto* dots = new QHBoxLayout();
    dots->setSpacing(6);
    for (const QColor& c : { QColor(255, 95, 87), QColor(254, 188, 46), QColor(40, 200, 64) }) {
        auto* dot = new Box(c, 5, Qt::transparent, titleBar);
        dot->setFixedSize(10, 10);
        dots->addWidget(dot);
    }
    auto* title = label(QStringLiteral("Zoom \u00B7 Senior Engineer interview"),
        OnboardingStyle::monospacedFont(10.5, QFont::DemiBold), QColor(255, 255, 255, int(0.6 * 255)), titleBar);
    title->setAlignment(Qt::AlignCenter);
    auto* live = label(QStringLiteral("\u25CF LIVE"), OnboardingStyle::monospacedFont(9.5, QFont::Bold),
        rgb(1.0, 0.45, 0.42), titleBar);
    // All three items share one grid cell with different alignments, so the title is centred on
    // the whole bar whatever the widths of the dots and LIVE label.
    auto* bar = new QGridLayout(titleBar);
    bar->setContentsMargins(12, 0, 12, 0);
    bar->addLayout(dots, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    bar->addWidget(title, 0, 0, Qt::AlignCenter);
    bar->addWidget(live, 0, 0, Qt::AlignRight | Qt::AlignVCenter);
    frameLayout->addWidget(titleBar);

    // start() puts the video widget into this grid's cell (0, 0), under the name tag's layout.
    m_videoContainer = new Box(Qt::black, 0, Qt::transparent, m_frame);
    auto* videoLayout = new QGridLayout(m_videoContainer);
    videoLayout->setContentsMargins(0, 0, 0, 0);
    auto* nameTag = new Box(QColor(0, 0, 0, int(0.45 * 255)), 6, Qt::transparent, m_videoContainer);
    auto* tagLayout = new QHBoxLayout(nameTag);
    tagLayout->setContentsMargins(8, 4, 8, 4);
    tagLayout->addWidget(label(QStringLiteral("Ilse \u00B7 Hiring Manager"), OnboardingStyle::systemFont(10, QFont::Bold),
        Qt::white, nameTag));
    auto* tagPlace = new QVBoxLayout();
    tagPlace->setContentsMargins(12, 0, 0, 12);
    tagPlace->addStretch(1);
    tagPlace->addWidget(nameTag, 0, Qt::AlignLeft);
    videoLayout->addLayout(tagPlace, 0, 0);
    frameLayout->addWidget(m_videoContainer, 1);

    // The overlay that stands for the program's own panel, above the window.
    m_overlay = new OverlayPanel(this);
    auto* content = new QVBoxLayout(m_overlay);
    const int s = OverlayPanel::kShadow;
    // Twelve pixels of padding plus the shadow margin, with the 8 px upward shift the panel is
    // painted with: 30, 22, 30 and 38.
    content->setContentsMargins(s + 12, s - 8 + 12, s + 12, s + 8 + 12);
    content->setSpacing(8);
    auto* brand = new QHBoxLayout();
    brand->setSpacing(6);
    auto* icon = new QLabel(m_overlay);
    icon->setFixedSize(18, 18);
    icon->setScaledContents(true);
    const QImage iconImage = OnboardingWidgets::appIconImage(18);
    if (!iconImage.isNull())
        icon->setPixmap(QPixmap::fromImage(iconImage));
    brand->addWidget(icon);
    brand->addWidget(label(QStringLiteral("Brinvo"), OnboardingStyle::systemFont(11.5, QFont::Bold), Qt::white, m_overlay));
    brand->addStretch(1);
    content->addLayout(brand);
    content->addWidget(label(QStringLiteral("ILSE \u00B7 INTERVIEWER"), OnboardingStyle::monospacedFont(8, QFont::Bold),
        rgb(0.56, 0.71, 1.0), m_overlay));
    m_line1 = label(QString(), OnboardingStyle::systemFont(11), QColor(255, 255, 255, int(0.9 * 255)), m_overlay);
    m_line1->setWordWrap(true);
    content->addWidget(m_line1);
    m_line2 = label(QString(), OnboardingStyle::systemFont(11, QFont::Medium), Qt::white, m_overlay);
    m_line2->setWordWrap(true);
    content->addWidget(m_line2);
    // The button keeps the view for askScale() but is drawn inside the overlay panel.
    m_askButton = new AskButton(this);
    m_askButton->setParent(m_overlay);
    // Disabled until armAskButton().
    m_askButton->setEnabled(false);
    connect(m_askButton, &QPushButton::clicked, this, &OnboardingDemoView::handleAskClick);
    refreshAskButton(false);
    // The layout places a 100 × 28 slot; the button lies over it with its room around, so the
    // room takes nothing from the panel's margins and spacing.
    auto* slot = new AskSlot(m_askButton, m_overlay);
    slot->setFixedSize(100, 28);
    content->addWidget(slot);
    m_answerBox = new QWidget(m_overlay);
    auto* answerLayout = new QVBoxLayout(m_answerBox);
    answerLayout->setContentsMargins(0, 0, 0, 0);
    answerLayout->setSpacing(5);
    answerLayout->addWidget(label(QStringLiteral("\u26A1 ANSWER"), OnboardingStyle::monospacedFont(8, QFont::Bold),
        rgb(0.79, 0.72, 1.0), m_answerBox));
    m_answerLabel = label(QString(), OnboardingStyle::monospacedFont(10), QColor(255, 255, 255, int(0.92 * 255)), m_answerBox);
    m_answerLabel->setWordWrap(true);
    m_answerLabel->setTextFormat(Qt::RichText);
    answerLayout->addWidget(m_answerLabel);
    // Hidden until the delay after a click.
    m_answerBox->hide();
    content->addWidget(m_answerBox);
}

void OnboardingDemoView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const int w = int(kWindowWidth);
    // The mock window is kWindowWidth wide, centred, and takes the full height.
    m_frame->setGeometry((width() - w) / 2, 0, w, height());
    layoutOverlay();
}

void OnboardingDemoView::layoutOverlay()
{
    const int s = OverlayPanel::kShadow;
    // 316 + 36 = 352 px including the shadow on both sides.
    const int panelWidth = 316 + 2 * s;
    const auto measure = [&] {
        // Text changes reach the cached heights of the nested layouts only through posted events:
        // measure afresh.
        m_answerBox->layout()->invalidate();
        m_answerBox->layout()->activate();
        m_overlay->layout()->invalidate();
        m_overlay->layout()->activate();
        const int h = m_overlay->heightForWidth(panelWidth);
        // heightForWidth() gives −1 when the layout has no height-for-width, and then sizeHint()'s
        // height is used.
        return h > 0 ? h : m_overlay->sizeHint().height();
    };
    const QRect frame = m_frame->geometry();
    // The panel's edge sits 16 inside the window's trailing edge and 14 above its bottom, and stays
    // below the title bar; the shadow margin lies around it.
    const int bottom = frame.y() + frame.height() - 14;
    // The space from 8 px below the title bar down to the panel's bottom edge: a window at y 0
    // with height 400 gives 386 − 42 = 344.
    const int room = bottom - (frame.y() + 34 + 8);
    int h = measure();
    // Where wide fonts make the full answer too tall, the dimmed first line gives way to it.
    if (h - 2 * s > room && !m_line1->isHidden()) {
        // Once hidden, the first line is not shown again by this view.
        m_line1->hide();
        h = measure();
    }
    // The panel's right edge lands 16 px inside the window. The panel sits kShadow − 8 below the
    // widget's top and is h − 2s tall, so its bottom edge falls exactly on bottom.
    m_overlay->setGeometry(frame.x() + frame.width() - 16 - 316 - s, bottom - (h - 2 * s) - (s - 8), panelWidth, h);
    m_overlay->raise();
}

void OnboardingDemoView::start()
{
    // A second call is ignored while a player exists.
    if (m_player)
        return;
    const std::optional<QString> file = localVideoFile();
    if (!file) {
        qCWarning(lcOnboardingDemo) << "Brinvo onboarding: OnboardingDemo.mp4 missing from bundle";
        // Without a video, every word shows and the button arms at once.
        revealAll();
        return;
    }
    // A factory set with setPlayerFactory() takes precedence.
    m_player = factoryOverride() ? factoryOverride()() : OnboardingDemoPlayer::createMultimedia();
    if (QWidget* video = m_player->videoWidget()) {
        video->setParent(m_videoContainer);
        static_cast<QGridLayout*>(m_videoContainer->layout())->addWidget(video, 0, 0);
        // Lowered so the name tag in the same cell stays above the picture.
        video->lower();
        video->show();
    }
    // Errors and the end of the video are handled alike: m_ended keeps resumePlayback() from
    // starting again, polling stops, and every word is shown.
    m_player->onError = [this](const QString& message) {
        qCWarning(lcOnboardingDemo) << "Brinvo onboarding: demo video failed:" << message;
        m_ended = true;
        m_playing = false;
        if (m_pollTimer)
            m_pollTimer->cancel();
        revealAll();
    };
    m_player->onEnded = [this] {
        m_ended = true;
        m_playing = false;
        if (m_pollTimer)
            m_pollTimer->cancel();
        revealAll();
    };
    m_player->setVolume(kVolume);
    m_player->setSource(*file);
    resumePlayback();
}

void OnboardingDemoView::resumePlayback()
{
    // Does nothing before start(), after the end or while already playing, so a show event alone
    // never starts anything.
    if (!m_player || m_ended || m_playing)
        return;
    m_playing = true;
    m_player->play();
    // Each pause drops this timer, so every resume schedules a new one.
    m_pollTimer = m_clock.scheduleRepeating(kPollInterval, this, [this] { poll(); });
}

void OnboardingDemoView::pausePlayback()
{
    if (!m_player || !m_playing)
        return;
    m_playing = false;
    m_player->pause();
    if (m_pollTimer)
        m_pollTimer->cancel();
    m_pollTimer.reset();
}

void OnboardingDemoView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    resumePlayback();
}

void OnboardingDemoView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    pausePlayback();
}

void OnboardingDemoView::stop()
{
    if (m_pollTimer)
        m_pollTimer->cancel();
    m_pollTimer.reset();
    if (m_streamTimer)
        m_streamTimer->cancel();
    m_streamTimer.reset();
    if (m_answerDelay)
        m_answerDelay->cancel();
    m_answerDelay.reset();
    if (m_player) {
        // Callbacks are cleared before pausing, so nothing calls back into the view while the
        // player goes away.
        m_player->onError = nullptr;
        m_player->onEnded = nullptr;
        m_player->pause();
        m_player.reset();
    }
    m_playing = false;
    // The pulse stops repainting; the armed and pressed flags stay as they are.
    m_ticker->setWanted(false);
}

void OnboardingDemoView::poll()
{
    if (m_player)
        tick(m_player->position());
}

void OnboardingDemoView::tick(double seconds)
{
    const QString text1 = wordsAt(line1(), seconds);
    const QString text2 = wordsAt(line2(), seconds);
    bool changed = false;
    // The text is set only on a change, so the overlay is laid out again only when a word has been
    // added.
    if (m_line1->text() != text1) {
        m_line1->setText(text1);
        changed = true;
    }
    if (m_line2->text() != text2) {
        m_line2->setText(text2);
        changed = true;
    }
    // The first line dims to 0.45 once the second starts: at 7.3 s the second line reads its first
    // word and the alpha becomes 114.
    setTextColor(m_line1, QColor(255, 255, 255, int((text2.isEmpty() ? 0.9 : 0.45) * 255)));
    if (changed)
        layoutOverlay();
    // Arming happens once, on the first tick at or after kArmTime.
    if (seconds >= kArmTime && !m_askArmed) {
        m_askArmed = true;
        armAskButton();
    }
}

void OnboardingDemoView::revealAll()
{
    // Ticks at the later of kArmTime and the last word's time, so all words show and the button
    // arms even when the video stopped early.
    tick(std::max(kArmTime, line2().back().time));
}

void OnboardingDemoView::armAskButton()
{
    // The pulse's phase is counted from this moment.
    m_armedAt = m_clock.monotonicNow();
    m_askButton->setEnabled(true);
    refreshAskButton(false);
    m_ticker->setWanted(true);
}

void OnboardingDemoView::refreshAskButton(bool pressed)
{
    m_askButton->pressedLook = pressed;
    m_askButton->setText(pressed ? QStringLiteral("\u26A1 Asking\u2026") : QStringLiteral("\u26A1 Ask AI"));
    m_askButton->update();
}

double OnboardingDemoView::askScale() const
{
    const double now = m_clock.monotonicNow();
    // Once pressed, the pulse is no longer used. Within 2 × kPressDuration of the press the scale
    // comes from ReversingAnimation with kPressScale; before or after that window it is 1.0.
    if (m_askPressed) {
        const double t = now - m_pressedAt;
        if (t < 0 || t >= 2 * kPressDuration)
            return 1.0;
        return ReversingAnimation { 1.0, kPressScale, kPressDuration, 0 }.valueAt(t);
    }
    if (m_askArmed)
        return ReversingAnimation { 1.0, kPulseScale, kPulseDuration, 0 }.valueAt(now - m_armedAt);
    return 1.0;
}

void OnboardingDemoView::handleAskClick()
{
    // Only one click counts, and only after arming.
    if (!m_askArmed || m_askPressed)
        return;
    m_askPressed = true;
    m_pressedAt = m_clock.monotonicNow();
    ButtonFocus::disable(m_askButton); // the focus waits on the window, not on Back
    refreshAskButton(true);
    // The frame ticker keeps drawing the press, then stops.
    m_answerDelay = m_clock.schedule(kAnswerDelay, this, [this] {
        m_ticker->setWanted(false);
        m_askButton->update();
        if (!m_askPressed)
            return;
        m_answerBox->show();
        m_streamTimer = m_clock.scheduleRepeating(kStreamInterval, this, [this] { streamStep(); });
    });
}

void OnboardingDemoView::streamStep()
{
    const QString& text = answer();
    // The count is clamped to the answer's length, so the last step may add fewer characters than
    // kStreamStep.
    m_streamedCount = std::min(m_streamedCount + kStreamStep, int(text.size()));
    // The whole streamed prefix is rebuilt as HTML each step, and the overlay is laid out again
    // because the answer grows, which may hide the first line.
    m_answerLabel->setText(answerHtml(text.left(m_streamedCount), m_answerLabel->fontMetrics()));
    layoutOverlay();
    if (m_streamedCount >= text.size()) {
        if (m_streamTimer)
            m_streamTimer->cancel();
        m_streamTimer.reset();
        refreshAskButton(false); // answered: the button no longer says it is asking
        if (onAnswerComplete)
            onAnswerComplete();
    }
}
