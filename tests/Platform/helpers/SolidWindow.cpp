// A separate X client for the window capture desktop test and benchmark: windows of a single
// colour, given as arguments (width height title #rrggbb [count [options]]), the options a comma
// list of "frameless" and "icon" (a window icon of the same colour, as _NET_WM_ICON); prints
// "WINDOW <id>" once each window is painted.
#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

class Solid final : public QWidget {
public:
    explicit Solid(QColor color)
        : m_color(color)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), m_color);
        if (!m_announced) {
            m_announced = true;
            std::printf("WINDOW %llu\n", static_cast<unsigned long long>(winId()));
            std::fflush(stdout);
        }
    }

private:
    QColor m_color;
    bool m_announced = false;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5)
        return 2;
    const int count = args.size() > 5 ? qMax(1, args[5].toInt()) : 1;
    std::vector<std::unique_ptr<Solid>> windows;
    for (int i = 0; i < count; ++i) {
        auto window = std::make_unique<Solid>(QColor(args[4]));
        const QStringList options = args.value(6).split(QLatin1Char(','));
        if (options.contains(QLatin1String("frameless")))
            window->setWindowFlag(Qt::FramelessWindowHint);
        if (options.contains(QLatin1String("icon"))) {
            QPixmap icon(32, 32);
            icon.fill(QColor(args[4]));
            window->setWindowIcon(QIcon(icon));
        }
        window->setWindowTitle(count == 1 ? args[3] : QStringLiteral("%1 %2").arg(args[3]).arg(i + 1));
        window->resize(args[1].toInt(), args[2].toInt());
        window->move(20 + 10 * i, 20 + 10 * i);
        window->show();
        windows.push_back(std::move(window));
    }
    return app.exec();
}
