/// \file
/// The export marks of the shared libraries' classes and functions. Public.
///
/// On Windows a program must see a class of a DLL declared as imported: otherwise the address
/// it takes of a member, such as a signal for QObject::connect, is that of its import thunk,
/// which Qt does not know for the signal. Each library marks its own names (MMTIMER_EXPORT for
/// MMTimer::mmtimer, MMTIMER_PLATFORM_EXPORT for the platform library beneath it), exported
/// while the library itself is built and imported by its users, as Qt's Q_DECL_EXPORT and
/// Q_DECL_IMPORT do. A static build (MMTIMER_STATIC, which its CMake and pkg-config packages
/// define for their users) marks nothing. Elsewhere the marks keep the names visible, as Qt's.
#pragma once

#if defined(MMTIMER_STATIC)
#define MMTIMER_DECL_EXPORT
#define MMTIMER_DECL_IMPORT
#elif defined(_WIN32) || defined(__CYGWIN__)
#define MMTIMER_DECL_EXPORT __declspec(dllexport)
#define MMTIMER_DECL_IMPORT __declspec(dllimport)
#else
/// A name a shared library defines, as its own build marks it.
#define MMTIMER_DECL_EXPORT __attribute__((visibility("default")))
/// A name a shared library defines, as its users mark it.
#define MMTIMER_DECL_IMPORT __attribute__((visibility("default")))
#endif

/// \def MMTIMER_PLATFORM_EXPORT
/// Marks a class or function of the platform library (Application.h, Component.h,
/// TimerService.h).
#if defined(MMTIMER_BUILDING_PLATFORM)
#define MMTIMER_PLATFORM_EXPORT MMTIMER_DECL_EXPORT
#else
#define MMTIMER_PLATFORM_EXPORT MMTIMER_DECL_IMPORT
#endif

/// \def MMTIMER_EXPORT
/// Marks a class or function of MMTimer::mmtimer (Timer.h, MMTimer.h).
#if defined(MMTIMER_BUILDING_MMTIMER)
#define MMTIMER_EXPORT MMTIMER_DECL_EXPORT
#else
#define MMTIMER_EXPORT MMTIMER_DECL_IMPORT
#endif

/// \def MMTIMER_QML_EXPORT
/// Marks the QML type's class in MMTimer::qml, for the programs that use it from C++.
#if defined(MMTIMER_BUILDING_QML)
#define MMTIMER_QML_EXPORT MMTIMER_DECL_EXPORT
#else
#define MMTIMER_QML_EXPORT MMTIMER_DECL_IMPORT
#endif
