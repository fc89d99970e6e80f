// The OpenGL functions of the toolkit's renderer backend, declared for the
// backend itself: imgui_impl_opengl3.cpp is built with
// IMGUI_IMPL_OPENGL_LOADER_CUSTOM and this header put before its first line
// (cmake/third_party.cmake), so it calls OpenGL through the table imgl3wProcs
// that the window host fills (renderer_gl.h) and never runs the loader that
// comes with it.
#pragma once

// Without IMGL3W_IMPL: the declarations and the table's name only.
#include <imgui_impl_opengl3_loader.h>
