// Linked into every program that links MMTimer::qml (see CMakeLists.txt): referring to the
// module's generated registration keeps it, and the static object that registers the module
// when the program starts, in the program: out of a static library's archive, or the shared
// library among those the program loads.
void qml_register_types_MMTimer();

// External linkage, so that the compiler keeps the reference.
extern void (*const mmtimerQmlRegistration)();
void (*const mmtimerQmlRegistration)() = &qml_register_types_MMTimer;
