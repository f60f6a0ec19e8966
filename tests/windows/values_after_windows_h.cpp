// <windows.h> first, whole, as a Windows program includes it: the macros it defines with the
// names of the service's result codes survive the public headers, with the same values.
#include <windows.h>

#include <mmtimer/MMTimer.h>
#include <mmtimer/Timer.h>

#if !defined(TIMERR_NOERROR) || !defined(MMSYSERR_INVALPARAM) || !defined(TIMERR_NOCANDO) ||       \
    !defined(TIME_PERIODIC)
#error "a public header removed a macro of <windows.h>"
#endif

#pragma push_macro("TIMERR_NOERROR")
#pragma push_macro("MMSYSERR_INVALPARAM")
#pragma push_macro("TIMERR_NOCANDO")
#pragma push_macro("TIME_PERIODIC")
#undef TIMERR_NOERROR
#undef MMSYSERR_INVALPARAM
#undef TIMERR_NOCANDO
#undef TIME_PERIODIC
constexpr platform::UINT ours[] = {platform::TIMERR_NOERROR, platform::MMSYSERR_INVALPARAM,
                                   platform::TIMERR_NOCANDO, platform::TIME_PERIODIC};
#pragma pop_macro("TIMERR_NOERROR")
#pragma pop_macro("MMSYSERR_INVALPARAM")
#pragma pop_macro("TIMERR_NOCANDO")
#pragma pop_macro("TIME_PERIODIC")

static_assert(ours[0] == TIMERR_NOERROR && ours[1] == MMSYSERR_INVALPARAM &&
              ours[2] == TIMERR_NOCANDO && ours[3] == TIME_PERIODIC);
