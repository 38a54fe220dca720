# The names the build gives the module on both platforms.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ModuleNames.cmake)

set(failures 0)
macro(expect what actual expected)
  if(NOT "${actual}" STREQUAL "${expected}")
    message(SEND_ERROR "${what}: got '${actual}', expected '${expected}'")
    math(EXPR failures "${failures} + 1")
  endif()
endmacro()

morvantile_posix_module_name(name 2 7)
expect("POSIX 2.7" "${name}" "morvantile27cyg")
morvantile_posix_module_name(name 3 13)
expect("POSIX 3.13" "${name}" "morvantile313cyg")

# module name|file name|arguments separated by blanks
set(cases
  "morvantile27|morvantile27.pyd|2 7"
  "morvantile27|morvantile27_d.pyd|2 7 DEBUG"
  "morvantile31stackless_x64|morvantile31stackless_x64.pyd|3 1 STACKLESS X64"
  "morvantile26_with_crt9_manifest_x64|morvantile26_with_crt9_manifest_x64.pyd|2 6 X64 CRT with_crt9_manifest"
  "morvantile27_vs2010|morvantile27_vs2010_d.pyd|2 7 CRT vs2010 DEBUG"
  "morvantile34_x64|morvantile34_x64_d.pyd|3 4 X64 DEBUG")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 want_module)
  list(GET parts 1 want_file)
  list(GET parts 2 arg_text)
  string(REPLACE " " ";" args "${arg_text}")
  morvantile_windows_module_name(module file ${args})
  expect("module of ${args}" "${module}" "${want_module}")
  expect("file of ${args}" "${file}" "${want_file}")
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} name(s) wrong")
endif()
