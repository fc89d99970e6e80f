# Libraries built from the Debian sources that scripts/setup unpacks.

add_library(sqlite3 STATIC ${BREVORA_THIRD_PARTY}/sqlite/sqlite3.c)
target_include_directories(sqlite3 SYSTEM PUBLIC ${BREVORA_THIRD_PARTY}/sqlite)
target_compile_definitions(sqlite3 PRIVATE
  SQLITE_THREADSAFE=2 SQLITE_DEFAULT_FOREIGN_KEYS=0 SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_DQS=0 SQLITE_USE_URI=1)
set_source_files_properties(${BREVORA_THIRD_PARTY}/sqlite/sqlite3.c PROPERTIES COMPILE_OPTIONS "-O2;-w")

add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${BREVORA_THIRD_PARTY}/include)

set(IMGUI_DIR ${BREVORA_THIRD_PARTY}/imgui)
add_library(imgui STATIC
  ${IMGUI_DIR}/imgui.cpp ${IMGUI_DIR}/imgui_draw.cpp ${IMGUI_DIR}/imgui_tables.cpp
  ${IMGUI_DIR}/imgui_widgets.cpp
  ${IMGUI_DIR}/backends/imgui_impl_win32.cpp ${IMGUI_DIR}/backends/imgui_impl_opengl3.cpp)
target_include_directories(imgui SYSTEM PUBLIC ${IMGUI_DIR} ${IMGUI_DIR}/backends)
target_compile_options(imgui PRIVATE -w)
# Our build options (thread-local current context, 32-bit characters) must be
# seen by the library and by every unit that includes imgui.h alike.
# Named relative to an include folder rather than by its absolute path,
# so the compiler cache can share objects between clones.
target_include_directories(imgui PUBLIC ${CMAKE_SOURCE_DIR}/src/ui)
target_compile_definitions(imgui PUBLIC IMGUI_USER_CONFIG="imgui_config.h")
# OpenGL is loaded by the window host when the first window opens.
target_link_libraries(imgui PUBLIC gdi32 dwmapi_delay imm32)
# The renderer backend calls OpenGL through one table for the whole process
# (imgl3wProcs). Its own loader would refill that table at every window's
# start, while windows on other threads draw through it, and leave an exit
# handler each time that frees opengl32.dll, even under a window still
# drawing. Built with a custom loader instead, the backend only declares the
# table (src/ui/renderer_gl_functions.h, found on the include path), and the
# window host fills it once for each load of the library (src/ui/renderer_gl.h).
set_source_files_properties(${IMGUI_DIR}/backends/imgui_impl_opengl3.cpp PROPERTIES
  COMPILE_DEFINITIONS IMGUI_IMPL_OPENGL_LOADER_CUSTOM
  COMPILE_OPTIONS "-include;renderer_gl_functions.h")

# GoogleTest, cross-compiled from the Debian source tree.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${BREVORA_THIRD_PARTY}/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
