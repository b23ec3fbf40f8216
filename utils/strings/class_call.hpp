// UniCodeGenerator's own call path. Calling the class normally goes through
// type.__call__: an argument tuple and dict, tp_new, then tp_init, which looks
// __init__ up, binds it and packs the arguments once more. Here the class's
// vectorcall creates the instance through tp_new and calls the module's
// __init__ with the arguments as given.
#pragma once

#include "refs.hpp"

namespace vstrings {

/// Gives `cls`, the class the load sequence has just made, its own call
/// path, when it can be guarded: from 3.12 on, a type watcher of `module`
/// returns the class to the interpreter's path at its first change; on 3.11,
/// which has no type watchers, every call checks what the path rests on
/// (the class's own __new__ and __init__). Never fails: otherwise, and on a
/// free-threaded build, the class keeps the interpreter's path.
void class_call_install(PyObject* module, PyObject* cls) noexcept;

/// Returns `cls` to the interpreter's call path and stops watching it with
/// `type_watcher` (-1 for none), before that watcher goes away.
void class_call_release(PyObject* cls, int type_watcher) noexcept;

/// The type watcher callback: a change to a guarded class returns it to the
/// interpreter's call path for good. Touches nothing but that one slot, so it
/// is safe on a class being cleared, and never fails.
int class_call_on_type_change(PyTypeObject* type) noexcept;

}  // namespace vstrings
