#pragma once

#include <QHash>
#include <QImage>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

// Icons of applications by their windows' WM_CLASS, for windows that carry no _NET_WM_ICON: the
// Icon of the desktop entry whose StartupWMClass (else file name) is the class or its instance,
// else the instance's or the class's own name, looked up in the hicolor icon theme, then in the
// pixmaps folder, of each data folder in turn. The desktop entries are read once; answers are
// kept. Any thread.
class ApplicationIcons {
public:
    // Over data folders, most important first.
    explicit ApplicationIcons(QStringList dataFolders);
    ~ApplicationIcons();

    // Over $XDG_DATA_HOME, then $XDG_DATA_DIRS.
    static ApplicationIcons& shared();
    static QStringList standardDataFolders();

    // The icon nearest to size pixels (the smallest at least that large, else a scalable one, else
    // the largest); null when none is found.
    QImage forWindowClass(const QString& instance, const QString& windowClass, int size);

    struct DesktopEntries; // the icons the desktop entries name

private:

    const QStringList m_folders;
    std::mutex m_mutex;
    std::unique_ptr<DesktopEntries> m_entries; // read on first use
    QHash<QString, QImage> m_found;
};
