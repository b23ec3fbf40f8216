// UniCodeGenerator's own call path. Calling the class normally goes through
// type.__call__: an argument tuple and dict, tp_new, then tp_init, which looks
// __init__ up, binds it and packs the arguments once more. Here the class's
// vectorcall creates the instance as object's tp_new does (from 3.13 on with
// the class's tp_alloc alone) and calls the module's __init__ with the
// arguments as given, under one recursion check.
#pragma once

#include "module_state.hpp"

namespace vstrings {

/// Takes a type watcher for the module's guarded class, where the interpreter
/// has one left; never fails (without one, the class keeps the interpreter's
/// call path).
void class_call_watch(ModuleState* state) noexcept;

/// Gives `cls`, the class the load sequence of `module` has just made, its
/// own call path, when it can be guarded: from 3.12 on, the module's type
/// watcher returns the class to the interpreter's path at its first change;
/// on 3.11, which has no type watchers, every call checks what the path
/// rests on (the class's own __new__ and __init__). On free-threaded 3.13
/// the module's state holds the class's __init__ for the path, and the class
/// holds the module. Never fails: otherwise, and on a newer free-threaded
/// build, the class keeps the interpreter's path.
void class_call_install(ModuleState* state, PyObject* module, PyObject* cls) noexcept;

/// Returns the guarded class to the interpreter's call path and stops
/// watching it, before the watcher goes away.
void class_call_unguard(ModuleState* state) noexcept;

/// class_call_unguard, then gives the module's type watcher back.
void class_call_unwatch(ModuleState* state) noexcept;

}  // namespace vstrings
