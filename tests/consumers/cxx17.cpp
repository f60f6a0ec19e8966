// Built into the consumers that choose C++17: every public header compiles as C++17, and the
// package asks no newer standard of its users, or CMake would have raised this file's.
#include <mmtimer/Application.h>
#include <mmtimer/Component.h>
#include <mmtimer/Exception.h>
#include <mmtimer/MMTimer.h>
#include <mmtimer/TimerService.h>
#include <mmtimer/ChronoTimer.h> // and Timer.h, which it includes
#include <mmtimer/Types.h>

static_assert(__cplusplus == 201703L, "not built as C++17: the package raised its users' standard");
