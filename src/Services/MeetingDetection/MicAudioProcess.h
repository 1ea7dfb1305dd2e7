#pragma once

#include <QHashFunctions>
#include <QString>

// A process that is recording from an input device. bundleID is its Linux identity: the Flatpak id
// when it runs in a Flatpak sandbox, else its executable's base name; empty when neither is known.
struct MicAudioProcess {
    qint32 pid = -1;
    QString bundleID;

    friend bool operator==(const MicAudioProcess&, const MicAudioProcess&) = default;
};

inline size_t qHash(const MicAudioProcess& p, size_t seed = 0)
{
    return qHashMulti(seed, p.pid, p.bundleID);
}
