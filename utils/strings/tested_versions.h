/* The interpreter versions the module has been tested on, in one place for
 * the C++ sources (compat.hpp) and the C one (interpreter_layout.c). Include
 * after Python.h. */
#ifndef VSTRINGS_TESTED_VERSIONS_H
#define VSTRINGS_TESTED_VERSIONS_H

/* The newest interpreter version (major.minor) the module has been tested on. */
#define VSTRINGS_NEWEST_TESTED 0x030F0000

/* The newest free-threaded version tested. A newer free-threaded build is
 * made only when the builder opts in (CMakeLists.txt), and takes public calls
 * only, as a version newer than the newest tested one does. */
#define VSTRINGS_NEWEST_TESTED_FREE_THREADED 0x030D0000

#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= VSTRINGS_NEWEST_TESTED_FREE_THREADED + 0x10000
#define VSTRINGS_FREE_THREADED_TESTED 0
#else
#define VSTRINGS_FREE_THREADED_TESTED 1
#endif

/* Whether the running build's version is `version` or newer, and no newer
 * than the newest tested one (for its kind of build). */
#define VSTRINGS_TESTED(version)                                     \
    (VSTRINGS_FREE_THREADED_TESTED && PY_VERSION_HEX >= (version) && \
     PY_VERSION_HEX < VSTRINGS_NEWEST_TESTED + 0x10000)

#endif
