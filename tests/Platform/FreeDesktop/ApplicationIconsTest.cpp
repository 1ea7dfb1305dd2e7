/*
 * Checks how ApplicationIcons finds a picture for a window's instance and class. The test builds
 * two data folders under a temporary directory, a home one and a system one, holding desktop
 * entries, themed hicolor icons at several sizes, a scalable SVG, a pixmaps file and an entry
 * whose Icon is an absolute path. Each case then asks for size 32 and checks the returned image's
 * size and the colour at its centre, which names the file that was picked.
 */
#include "Platform/FreeDesktop/ApplicationIcons.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A data folder (applications, icons, pixmaps) under a temporary root.
struct DataFolder {
    // Only records the path; folders are created as files are written.
    explicit DataFolder(const QString& root)
        : path(root)
    {
    }
    // Desktop entries go under applications/, written as UTF-8.
    void entry(const QString& file, const QString& body) const { write(QStringLiteral("applications/") + file, body.toUtf8()); }
    // A square picture of one colour, as a PNG at a path under the folder.
    void picture(const QString& relative, int side, const QColor& color) const
    {
        // One solid colour per file, so the centre pixel alone tells which file was chosen.
        QImage image(side, side, QImage::Format_ARGB32);
        image.fill(color);
        // mkpath creates every missing parent, e.g. icons/hicolor/48x48/apps.
        QDir().mkpath(QFileInfo(path + QLatin1Char('/') + relative).path());
        image.save(path + QLatin1Char('/') + relative, "PNG");
    }
    void write(const QString& relative, const QByteArray& bytes) const
    {
        QDir().mkpath(QFileInfo(path + QLatin1Char('/') + relative).path());
        QFile file(path + QLatin1Char('/') + relative);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
    }
    QString path;
};

} // namespace

TEST(ApplicationIcons, FindsAClasssIconThroughItsDesktopEntryOrItsNameInTheThemeThenThePixmaps)
{
    QTemporaryDir root;
    const DataFolder home(root.filePath(QStringLiteral("home"))), system(root.filePath(QStringLiteral("system")));
    // Found through StartupWMClass; the Icon in the action group must not be used, or the lookup
    // would ask for other.
    home.entry(QStringLiteral("term.desktop"), QStringLiteral("[Desktop Entry]\nName=Term\nIcon=big-term\nStartupWMClass=BigTerm\n"
                                                              "[Desktop Action New]\nIcon=other\n"));
    home.picture(QStringLiteral("icons/hicolor/16x16/apps/big-term.png"), 16, Qt::red);
    home.picture(QStringLiteral("icons/hicolor/48x48/apps/big-term.png"), 48, Qt::green);
    // Asking 32 from 16, 48 and 64: 16 is too small, and 48 wins over 64.
    home.picture(QStringLiteral("icons/hicolor/64x64/apps/big-term.png"), 64, Qt::blue);
    // Found by its file name; the home folder's entry hides the system's.
    home.entry(QStringLiteral("org.example.Viewer.desktop"), QStringLiteral("[Desktop Entry]\nIcon=viewer\n"));
    system.entry(QStringLiteral("org.example.Viewer.desktop"), QStringLiteral("[Desktop Entry]\nIcon=tiny\n"));
    // Only 24 exists for viewer, and the expected size is 24: a smaller icon is returned at its
    // own size, not enlarged.
    system.picture(QStringLiteral("icons/hicolor/24x24/apps/viewer.png"), 24, Qt::cyan);
    // Only smaller than asked: the largest; a scalable one is drawn at the size asked.
    system.picture(QStringLiteral("icons/hicolor/16x16/apps/tiny.png"), 16, Qt::magenta);
    system.picture(QStringLiteral("icons/hicolor/22x22/apps/tiny.png"), 22, Qt::yellow);
    system.write(QStringLiteral("icons/hicolor/scalable/apps/vector.svg"),
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\" fill=\"#ff8000\"/></svg>");
    system.picture(QStringLiteral("pixmaps/legacy.png"), 40, Qt::darkRed);
    // An entry naming its icon by path.
    system.picture(QStringLiteral("art/app.png"), 32, Qt::darkGreen);
    // The entry's Icon is an absolute file path, loaded directly without the theme.
    system.entry(QStringLiteral("by-path.desktop"),
        QStringLiteral("[Desktop Entry]\nIcon=%1\nStartupWMClass=ByPath\n").arg(system.path + QStringLiteral("/art/app.png")));

    // Home comes first, so its viewer entry shadows the system one naming tiny.
    ApplicationIcons icons({ home.path, system.path });
    struct Case {
        const char* instance;
        const char* windowClass;
        QSize size;
        QColor color;
    };
    const Case cases[] = {
        { "bigterm", "BigTerm", QSize(48, 48), Qt::green }, // the smallest at least 32
        { "org.example.Viewer", "Viewer", QSize(24, 24), Qt::cyan },
        { "tiny", "Tiny", QSize(22, 22), Qt::yellow },
        { "vector", "Vector", QSize(32, 32), QColor(0xff, 0x80, 0x00) },
        { "legacy", "Legacy", QSize(40, 40), Qt::darkRed },
        { "by-path", "ByPath", QSize(32, 32), Qt::darkGreen },
        { "unknown", "Unknown", QSize(0, 0), QColor() }, // none: a null image
    };
    for (const Case& c : cases) {
        const QImage image = icons.forWindowClass(QString::fromLatin1(c.instance), QString::fromLatin1(c.windowClass), 32);
        EXPECT_EQ(image.size(), c.size) << c.windowClass;
        // A null image has no pixels to sample, so the colour is checked only for found icons.
        if (!image.isNull())
            EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2).rgb(), c.color.rgb()) << c.windowClass;
    }
}
