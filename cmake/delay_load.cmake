# DLLs that only rare commands use (the file dialogs, which pull in the
# printing stack, and the window compositor) are loaded on their first call
# instead of at start-up: each gets a delay-import library made from the list
# of the functions the program calls (delay_load/NAME.def), linked in place of
# the ordinary import library. The toolchain's own helper resolves a call on
# first use. A function missing from the list would come from the ordinary
# import library and load the DLL at start again: the import table of
# brevora.exe (objdump -p) shows which DLLs load at start.
find_program(BREVORA_DLLTOOL NAMES ${TOOLCHAIN_PREFIX}-dlltool REQUIRED)

function(brevora_delay_load_library name)
  set(def ${CMAKE_SOURCE_DIR}/cmake/delay_load/${name}.def)
  set(archive ${CMAKE_BINARY_DIR}/delay_load/lib${name}_delay.a)
  add_custom_command(OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/delay_load
    COMMAND ${BREVORA_DLLTOOL} --input-def ${def} --dllname ${name}.dll --output-delaylib ${archive}
    DEPENDS ${def} VERBATIM)
  add_custom_target(${name}_delay_archive DEPENDS ${archive})
  add_library(${name}_delay STATIC IMPORTED GLOBAL)
  set_target_properties(${name}_delay PROPERTIES IMPORTED_LOCATION ${archive})
  add_dependencies(${name}_delay ${name}_delay_archive)
endfunction()

brevora_delay_load_library(comdlg32)
brevora_delay_load_library(dwmapi)
