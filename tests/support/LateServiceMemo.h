#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// A memo streamed through a realtime transcription client, under the default model, to the fake
// service behind a relay that makes every answer and pong late. The service streams a word for
// each second of audio as it arrives and answers each commit with the seconds it covers ("c3-c7");
// each second of speech is a loud chunk tagged with its number. The audio is fed faster than real
// time: a manual clock moves half a second at a time, and every step waits for the client and the
// service to have done what fell due. Settings::shared() must be usable.
namespace LateServiceMemo {

struct Figures {
    int secondsSpoken = 0;
    int secondsAnswered = 0;      // named by some answer
    int secondsAnsweredTwice = 0; // named by more than one
    int secondsShownOnly = 0;     // not answered, but named by a streamed word before the client ended
    bool answersInOrder = true;   // each answer takes on where the one before ended
    int sockets = 0;              // sockets the service was opened
    int dropped = 0;              // reconnects (rotations at the session's age are not counted)
    int rotations = 0;
    double stopSeconds = -1;      // clock seconds from the stop until the client had stopped; -1: never
    QStringList answers;
};

// lateness(second) is how late the service answers while that second is spoken.
Figures run(int seconds, const std::function<double(int second)>& lateness);

} // namespace LateServiceMemo
