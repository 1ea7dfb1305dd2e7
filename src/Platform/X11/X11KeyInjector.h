#pragma once

#include "Platform/KeyInjector.h"

// Key events through the XTEST extension.
class X11KeyInjector final : public KeyInjector {
public:
    static constexpr double releasePollSeconds = 0.02;

    bool sendKeystroke(Keystroke keystroke) override;
    // Polls the server's key map until the keys down now are all up.
    void afterKeysReleased(int timeoutMs, std::function<void()> done) override;
};
