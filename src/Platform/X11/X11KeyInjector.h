#pragma once

#include "Platform/KeyInjector.h"

// Key events through the XTEST extension.
class X11KeyInjector final : public KeyInjector {
public:
    bool sendKeystroke(Keystroke keystroke) override;
};
