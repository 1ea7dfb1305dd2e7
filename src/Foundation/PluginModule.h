#pragma once

#include <QString>

#include <mutex>
#include <optional>

// A Qt plug-in module of the program, built beside the executable and loaded on first use, so that
// the libraries it links stay out of the start. Once loaded it stays loaded: objects it made live
// on. Safe from any thread.
class PluginModule {
public:
    // iid: the interface the module's root object must implement. consequence: what goes missing
    // without the module, for the one log line that says why it did not load.
    PluginModule(QString path, const char* iid, QString consequence);

    // The root object as the interface (cast it to the interface's type); null when the module
    // cannot be loaded. The first call loads it.
    void* interface();
    // Why interface() is null; empty while it was not asked or when it loaded.
    QString errorString() const;
    const QString& path() const { return m_path; }

    // fileName in BRINVO_MODULE_DIR when that is set, else pathFrom() the executable's folder.
    static QString pathOf(const QString& fileName);
    // fileName beside the program (the build tree) when it is there, else in the installed
    // module folder relative to the program's folder.
    static QString pathFrom(const QString& programFolder, const QString& fileName);
    // The installed module folder, relative to the program's folder ("../lib/brinvo").
    static const char* const installedFolder;

private:
    const QString m_path;
    const char* m_iid;
    const QString m_consequence;
    mutable std::mutex m_mutex;
    std::optional<void*> m_interface;
    QString m_error;
};
