// TMMTimer's internals: the message its ticks post, and the probe its tests look through.
// Internal.
#pragma once

#include <mmtimer/MMTimer.h>
#include <platform/Messaging_p.h>

// The private message posted once per tick to a timer's hidden window.
inline constexpr platform::UINT WM_MMTIMER = platform::WM_USER + 100;
static_assert(WM_MMTIMER == 1124);

// Tests only: what the component keeps to itself.
struct TMMTimerProbe {
    static platform::Cardinal timerId(const TMMTimer &t) { return t.FTimerID; }
    static platform::HWND window(const TMMTimer &t) { return t.FWindowHandle; }
    static bool pending(const TMMTimer &t) { return t.m_ticks->pending.load(); }
    static int unhandledTicks(const TMMTimer &t)
    {
        return static_cast<int>(t.m_ticks->ticks.load());
    }
};
