// A separate X client for the window capture desktop test and benchmark: windows of a single
// colour, given as arguments (width height title #rrggbb [count [frameless]]); prints "WINDOW <id>" once each
// window is painted.
#include <QApplication>
#include <QPainter>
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
        if (args.value(6) == QLatin1String("frameless"))
            window->setWindowFlag(Qt::FramelessWindowHint);
        window->setWindowTitle(count == 1 ? args[3] : QStringLiteral("%1 %2").arg(args[3]).arg(i + 1));
        window->resize(args[1].toInt(), args[2].toInt());
        window->move(20 + 10 * i, 20 + 10 * i);
        window->show();
        windows.push_back(std::move(window));
    }
    return app.exec();
}
