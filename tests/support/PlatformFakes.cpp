/*
 * A fake hotkey registrar in which each successful registration is a Registration object. The
 * object adds itself to its owner's live list when created and removes itself when destroyed. The
 * list therefore holds exactly the registrations still owned, and press() fires those that match.
 */
#include "PlatformFakes.h"

#include <algorithm>

class FakeHotkeyRegistrar::Registration final : public HotkeyRegistration {
public:
    Registration(FakeHotkeyRegistrar* owner, Combination combination)
        : owner(owner), combination(combination)
    {
        owner->m_live.push_back(this);
    }
    ~Registration() override
    {
        auto& live = owner->m_live;
        // Uses owner, so a registration must not outlive its registrar.
        live.erase(std::remove(live.begin(), live.end(), this), live.end());
    }
    void press() { fireKeyDown(); }

    FakeHotkeyRegistrar* owner;
    Combination combination;
};

std::optional<HotkeyKey> FakeHotkeyRegistrar::key(quint32 carbonKeyCode) const
{
    // Only codes listed in unknownKeys are unknown; every other code maps straight through.
    if (unknownKeys.count(carbonKeyCode))
        return std::nullopt;
    return HotkeyKey { carbonKeyCode };
}

HotkeyRegistrationPtr FakeHotkeyRegistrar::registerHotkey(HotkeyKey key, HotkeyModifiers modifiers)
{
    const Combination combination { key.carbonKeyCode, modifiers };
    // A refused registration is not counted in registrations.
    if (!display || taken.count(combination))
        return nullptr;
    ++registrations;
    return std::make_unique<Registration>(this, combination);
}

bool FakeHotkeyRegistrar::press(quint32 keyCode, HotkeyModifiers modifiers)
{
    std::vector<Registration*> hits;
    for (Registration* r : m_live)
        if (r->combination == Combination { keyCode, modifiers })
            hits.push_back(r);
    // A fired handler may destroy a registration, which removes it from m_live, so each hit is
    // checked again before it is pressed; the result still reports true for hits removed that way.
    for (Registration* r : hits)
        if (std::find(m_live.begin(), m_live.end(), r) != m_live.end())
            r->press();
    return !hits.empty();
}

std::vector<FakeHotkeyRegistrar::Combination> FakeHotkeyRegistrar::live() const
{
    std::vector<Combination> result;
    for (Registration* r : m_live)
        result.push_back(r->combination);
    return result;
}

bool FakeHotkeyRegistrar::isLive(quint32 keyCode, HotkeyModifiers modifiers) const
{
    const auto all = live();
    return std::find(all.begin(), all.end(), Combination { keyCode, modifiers }) != all.end();
}
