#pragma once

#include <QLockFile>
#include <QString>

// Keeps a second copy of the program from starting: a lock file in the data folder, held for the
// life of the process. A lock left by a process that no longer runs is taken over.
class SingleInstance {
public:
    enum class Result { acquired, alreadyRunning, unavailable };

    static constexpr const char* lockFileName = "brinvo.lock";

    // folder is created (0700) when missing.
    explicit SingleInstance(const QString& folder);
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // unavailable: the lock could not be written at all (the folder is unusable).
    Result acquire();

private:
    QString m_folder;
    QLockFile m_lock;
};
