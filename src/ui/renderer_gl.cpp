#include "renderer_gl.h"

#include <imgui_impl_opengl3_loader.h>

#include <mutex>
#include <string>
#include <type_traits>

// The table the renderer backend calls through (its loader, which would
// define it, is not built: renderer_gl_functions.h).
extern "C" {
union GL3WProcs imgl3wProcs;
}

namespace brevora {
namespace {

// Every function of the table, with the OpenGL version from which the
// backend calls it (it asks for 3.2 and 3.3 functions only on contexts of
// those versions).
// clang-format off
#define BREVORA_RENDERER_GL_FUNCTIONS(X)                                                                          \
  X(ActiveTexture, 300) X(AttachShader, 300) X(BindBuffer, 300) X(BindSampler, 330) X(BindTexture, 300)          \
  X(BindVertexArray, 300) X(BlendEquation, 300) X(BlendEquationSeparate, 300) X(BlendFuncSeparate, 300)          \
  X(BufferData, 300) X(BufferSubData, 300) X(Clear, 300) X(ClearColor, 300) X(CompileShader, 300)                \
  X(CreateProgram, 300) X(CreateShader, 300) X(DeleteBuffers, 300) X(DeleteProgram, 300) X(DeleteShader, 300)    \
  X(DeleteTextures, 300) X(DeleteVertexArrays, 300) X(DetachShader, 300) X(Disable, 300) X(DrawElements, 300)    \
  X(DrawElementsBaseVertex, 320) X(Enable, 300) X(EnableVertexAttribArray, 300) X(GenBuffers, 300)               \
  X(GenTextures, 300) X(GenVertexArrays, 300) X(GetAttribLocation, 300) X(GetError, 300) X(GetIntegerv, 300)     \
  X(GetProgramInfoLog, 300) X(GetProgramiv, 300) X(GetShaderInfoLog, 300) X(GetShaderiv, 300) X(GetString, 300)  \
  X(GetStringi, 300) X(GetUniformLocation, 300) X(IsEnabled, 300) X(LinkProgram, 300) X(PixelStorei, 300)        \
  X(PolygonMode, 300) X(ReadPixels, 300) X(Scissor, 300) X(ShaderSource, 300) X(TexImage2D, 300)                 \
  X(TexParameteri, 300) X(Uniform1i, 300) X(UniformMatrix4fv, 300) X(UseProgram, 300)                            \
  X(VertexAttribPointer, 300) X(Viewport, 300)
// clang-format on

#define BREVORA_COUNT(name, version) +1
// A newer backend that calls more functions must have them listed here, or
// it would call through empty entries.
static_assert(sizeof(imgl3wProcs.gl) == (0 BREVORA_RENDERER_GL_FUNCTIONS(BREVORA_COUNT)) * sizeof(GL3WglProc),
              "the renderer backend's table has functions this list lacks");
#undef BREVORA_COUNT

constexpr int kMinimumVersion = 300;

std::mutex& table_mutex() {
  // Never destroyed: a window may still start or end while the program exits.
  static auto* mutex = new std::mutex;
  return *mutex;
}

// The load of the library whose functions the table holds (0: none).
uint64_t table_library = 0;

// wglGetProcAddress answers 1, 2, 3 or -1 instead of NULL on some drivers.
void* usable(PROC proc) {
  const auto value = reinterpret_cast<intptr_t>(reinterpret_cast<void*>(proc));
  return (value >= -1 && value <= 3) ? nullptr : reinterpret_cast<void*>(proc);
}

// The context's own: what wglGetProcAddress gives (OpenGL 1.2 and later),
// else the library's export (1.1 and before).
GL3WProcs look_up(HMODULE module, GlProcLookup get_proc_address) {
  GL3WProcs found{};
  auto resolve = [&](auto& slot, const char* name) {
    void* proc = usable(get_proc_address(name));
    if (!proc) proc = usable(GetProcAddress(module, name));
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(proc);
  };
#define BREVORA_RESOLVE(name, version) resolve(found.gl.name, "gl" #name);
  BREVORA_RENDERER_GL_FUNCTIONS(BREVORA_RESOLVE)
#undef BREVORA_RESOLVE
  return found;
}

// The context's version as 100 * major + 10 * minor; 0 before 3.0, which
// does not answer GL_MAJOR_VERSION.
int context_version(const GL3WProcs& functions) {
  if (!functions.gl.GetIntegerv) return 0;
  GLint major = 0;
  GLint minor = 0;
  functions.gl.GetIntegerv(GL_MAJOR_VERSION, &major);
  functions.gl.GetIntegerv(GL_MINOR_VERSION, &minor);
  if (functions.gl.GetError) functions.gl.GetError();  // an older context's GL_INVALID_ENUM
  return major >= 1 ? major * 100 + minor * 10 : 0;
}

std::string version_text(int version) {
  return std::to_string(version / 100) + "." + std::to_string(version / 10 % 10);
}

}  // namespace

Status load_renderer_functions(uint64_t library, HMODULE module, GlProcLookup get_proc_address) {
  const GL3WProcs mine = look_up(module, get_proc_address);
  const int version = context_version(mine);
  if (version < kMinimumVersion)
    return Error("Failed to load OpenGL: the window's context offers OpenGL " +
                 (version ? version_text(version) : std::string("older than 3.0")) + ", and 3.0 or newer is needed");

  std::lock_guard lock(table_mutex());
  const bool fill = table_library != library;
  std::string missing;
  std::string different;
  // Checked in full before anything is written: a window that cannot start
  // leaves the table as it was.
  auto check = [&](auto found, auto held, int needed_from, const char* name) {
    if (!found) {
      if (version >= needed_from && missing.empty()) missing = name;
    } else if (!fill && held && held != found && different.empty()) {
      different = name;
    }
  };
#define BREVORA_CHECK(name, needed_from) check(mine.gl.name, imgl3wProcs.gl.name, needed_from, "gl" #name);
  BREVORA_RENDERER_GL_FUNCTIONS(BREVORA_CHECK)
#undef BREVORA_CHECK
  if (!missing.empty())
    return Error("Failed to load OpenGL: the window's context (OpenGL " + version_text(version) + ") lacks " + missing);
  if (!different.empty())
    return Error("Failed to load OpenGL: the window's context has another " + different +
                 " than the windows already open draw with");

  if (fill) {
    // No window draws through the table: every window of an earlier load
    // has ended, and none of this load has started before this one.
    imgl3wProcs = mine;
    table_library = library;
    return success();
  }
  // Windows of this library draw meanwhile. An entry still empty is one
  // that none of them calls (their contexts lack it, so their versions keep
  // the backend from calling it): filling it in is safe, and this window,
  // of a newer version, needs it.
  auto add = [](auto& held, auto found) {
    if (!held && found) held = found;
  };
#define BREVORA_ADD(name, needed_from) add(imgl3wProcs.gl.name, mine.gl.name);
  BREVORA_RENDERER_GL_FUNCTIONS(BREVORA_ADD)
#undef BREVORA_ADD
  return success();
}

void forget_renderer_functions(uint64_t library) {
  std::lock_guard lock(table_mutex());
  if (table_library != library) return;
  imgl3wProcs = GL3WProcs{};
  table_library = 0;
}

}  // namespace brevora
