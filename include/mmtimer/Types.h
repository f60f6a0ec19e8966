// Fixed-width types and result codes of the timer service and the component. Public.
#pragma once

#include <cstdint>

namespace platform {

using Cardinal = std::uint32_t; // unsigned 32-bit, e.g. a period in milliseconds
using Integer = std::int32_t;   // signed 32-bit, e.g. a tick count
using UINT = std::uint32_t;
using DWORD_PTR = std::uintptr_t;
using MMRESULT = UINT;

// Window handles are plain 32-bit integers; 0 is never a valid handle.
using HWND = std::uint32_t;

// Result codes of the timer service.
inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT TIMERR_NOCANDO = 97;

// Event type for timeSetEvent: periodic, with a callback function.
inline constexpr UINT TIME_PERIODIC = 1;

} // namespace platform
