// TMMTimer's internals: the probe its tests look through. Internal.
#pragma once

#include <mmtimer/MMTimer.h>
#include <mmtimer/TickCore_p.h>

// Tests only: what the component keeps to itself.
struct TMMTimerProbe {
    static platform::Cardinal timerId(const TMMTimer &t) { return t.m_core->event().id(); }
    static platform::HWND window(const TMMTimer &t) { return t.FWindowHandle; }
    static const mmtimer::detail::TickRecord &record(const TMMTimer &t)
    {
        return t.m_core->record();
    }
    static bool pending(const TMMTimer &t) { return record(t).pending(); }
    static int unhandledTicks(const TMMTimer &t) { return static_cast<int>(record(t).untaken()); }
};
