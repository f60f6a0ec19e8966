/// \file
/// Fixed-width types and result codes of the timer service and the component. Public.
#pragma once

#include <cstdint>

/// The layer beneath the component: the timer service (TimerService.h), the component base
/// (Component.h), exceptions (Exception.h) and the exception report (Application.h).
namespace platform {

using Cardinal = std::uint32_t;   ///< unsigned 32-bit, e.g. a period in milliseconds
using Integer = std::int32_t;     ///< signed 32-bit, e.g. a tick count
using UINT = std::uint32_t;       ///< unsigned 32-bit: the service's periods and identifiers
using DWORD_PTR = std::uintptr_t; ///< a user value of pointer size, passed to a callback
using MMRESULT = UINT;            ///< a result code of the timer service

/// Window handles are plain 32-bit integers; 0 is never a valid handle.
using HWND = std::uint32_t;

// <windows.h> defines the four names below as macros, with these very values (mmsystem.h): they
// are set aside while this header declares its own, and a program that includes both keeps
// Windows' macros after it.
#pragma push_macro("TIMERR_NOERROR")
#pragma push_macro("MMSYSERR_INVALPARAM")
#pragma push_macro("TIMERR_NOCANDO")
#pragma push_macro("TIME_PERIODIC")
#undef TIMERR_NOERROR
#undef MMSYSERR_INVALPARAM
#undef TIMERR_NOCANDO
#undef TIME_PERIODIC

/// \name Result codes of the timer service
/// @{
inline constexpr MMRESULT TIMERR_NOERROR = 0;       ///< success
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11; ///< an unknown or already killed event
inline constexpr MMRESULT TIMERR_NOCANDO = 97;      ///< refused: a period out of range, bad record
/// @}

/// Event type for timeSetEvent: periodic, with a callback function.
inline constexpr UINT TIME_PERIODIC = 1;

} // namespace platform

#pragma pop_macro("TIMERR_NOERROR")
#pragma pop_macro("MMSYSERR_INVALPARAM")
#pragma pop_macro("TIMERR_NOCANDO")
#pragma pop_macro("TIME_PERIODIC")
