// The table of OpenGL functions that the toolkit's renderer backend calls
// (imgl3wProcs, one for the process), filled by the window host instead of
// the loader that comes with the backend. That loader refilled the table at
// every window's start, while windows on other threads drew through it, and
// left an exit handler each time that freed opengl32.dll, under windows
// still drawing while the program exits.
//
// Here the table is filled once for each time the library is loaded, by the
// first window that starts with it, and left alone while any window holds
// that library: a later window only checks that its own context offers the
// same functions. No window starts with a function missing.
#pragma once

#include <windows.h>

#include <cstdint>

#include "result.h"

namespace brevora {

using GlProcLookup = PROC(WINAPI*)(LPCSTR);

// With the calling thread's new context current: fills the table from it if
// `library` (a number naming one load of opengl32.dll, `module`) has not,
// or else checks that this context's functions are the table's. An error
// names the function missing or different, or the OpenGL version too old.
// The library must stay loaded until forget_renderer_functions(library).
Status load_renderer_functions(uint64_t library, HMODULE module, GlProcLookup get_proc_address);

// Once no window of `library` is left: empties the table if that library
// filled it, before the library is freed.
void forget_renderer_functions(uint64_t library);

}  // namespace brevora
