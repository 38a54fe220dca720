# The Windows side of the module: the module built for Windows (x86_64 and i686) against
# each Windows interpreter listed below, and the Windows file and input layer's tests, run
# under Wine. No Windows interpreter exists here, so the module is compiled and linked (to
# an import library made from the names it imports) and its PE headers are checked, but it
# is never loaded.
#
# The interpreter's headers come from Debian's source package of that interpreter (its
# Include folder and its Windows pyconfig.h), fetched once per build directory at configure
# time by cmake/windows/fetch_python_headers.py. Each interpreter's module uses that
# interpreter's C run-time: version 9 for Python 2.7, the universal run-time for Python 3.
#
# The cross builds are external projects of cmake/windows/ (like the launcher's):
#   <build>/windows/<arch>-<crt>/modules/<module>.pyd   (Win32 thread model)
#   <build>/windows/<arch>-<crt>-tests/test_winlayer.exe (POSIX thread model, GoogleTest)
# Each one's build step runs one job at a time: it is one job of the main build, which runs
# as many of them side by side as it was given jobs (JOBS). At Ninja's default, the
# processors + 2 each, eight of them side by side would run far more compilers than that.

include(ExternalProject)

option(MORVANTILE_WINDOWS "Build the module for Windows and test the Windows layer under Wine" ON)
set(MORVANTILE_WINDOWS_PYTHONS "2.7=python2.7@bullseye;3.11=python3.11@bookworm" CACHE STRING
    "Windows interpreters: version=Debian source package@suite (the last suite that has it)")
set(MORVANTILE_DEBIAN_MIRROR "http://deb.debian.org/debian" CACHE STRING
    "Debian mirror that the interpreters' source packages are fetched from")
if(NOT MORVANTILE_WINDOWS)
  return()
endif()

set(_win_dir ${CMAKE_BINARY_DIR}/windows)
file(MAKE_DIRECTORY ${_win_dir})
set(_win_tests ${CMAKE_SOURCE_DIR}/tests/windows)

find_path(MORVANTILE_GTEST_SOURCE_DIR CMakeLists.txt
          PATHS /usr/src/googletest/googletest /usr/src/gtest NO_DEFAULT_PATH)

set(_win_archs)
foreach(arch x86_64 i686)
  set(ok ON)
  foreach(tool gcc-win32 g++-win32 g++-posix dlltool nm)
    find_program(MORVANTILE_${arch}_${tool} ${arch}-w64-mingw32-${tool})
    if(NOT MORVANTILE_${arch}_${tool})
      set(ok OFF)
    endif()
  endforeach()
  if(ok)
    list(APPEND _win_archs ${arch})
  else()
    message(STATUS "windows: the ${arch} mingw-w64 tools are incomplete; nothing is built for ${arch} "
                   "(install mingw-w64 g++-mingw-w64-${arch}-posix g++-mingw-w64-${arch}-win32)")
  endif()
endforeach()
if(NOT _win_archs OR NOT MORVANTILE_HOST_PYTHON3)
  return()
endif()

# The interpreters' headers, and what could not be had.
set(_win_pythons)
set(_win_missing)
foreach(entry IN LISTS MORVANTILE_WINDOWS_PYTHONS)
  if(NOT entry MATCHES "^([23])\\.([0-9]+)=([^@]+)@(.+)$")
    message(FATAL_ERROR "MORVANTILE_WINDOWS_PYTHONS: '${entry}' is not version=package@suite")
  endif()
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  set(package ${CMAKE_MATCH_3})
  set(suite ${CMAKE_MATCH_4})
  set(dest ${_win_dir}/python${major}${minor})
  execute_process(
    COMMAND ${MORVANTILE_HOST_PYTHON3} ${CMAKE_SOURCE_DIR}/cmake/windows/fetch_python_headers.py
            --package ${package} --suite ${suite} --mirror ${MORVANTILE_DEBIAN_MIRROR} --dest ${dest}
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    message(STATUS "windows: Python ${major}.${minor} headers ${out} from ${package} (${suite})")
    list(APPEND _win_pythons "${major};${minor}")
    set(_win_headers_${major}${minor} ${dest}/include)
  else()
    message(WARNING "windows: no Windows module for Python ${major}.${minor}: ${out}")
    list(APPEND _win_missing "Python ${major}.${minor}: ${out}")
  endif()
endforeach()

# The external projects, and the manifest of the modules for the test of their PE headers.
set(_win_manifest_modules "")
set(_win_layer_tests)
foreach(arch IN LISTS _win_archs)
  foreach(crt msvcr90 ucrt)
    set(modules)
    foreach(entry IN LISTS MORVANTILE_WINDOWS_PYTHONS)
      string(REGEX MATCH "^([23])\\.([0-9]+)=" _ "${entry}")
      set(major ${CMAKE_MATCH_1})
      set(minor ${CMAKE_MATCH_2})
      if(major EQUAL 2)
        set(version_crt msvcr90)
      else()
        set(version_crt ucrt)
      endif()
      if(NOT version_crt STREQUAL crt OR NOT DEFINED _win_headers_${major}${minor})
        continue()
      endif()
      if(arch STREQUAL "x86_64")
        morvantile_windows_module_name(name file ${major} ${minor} X64)
      else()
        morvantile_windows_module_name(name file ${major} ${minor})
      endif()
      set(dll python${major}${minor}.dll)
      list(APPEND modules "${name}|${_win_headers_${major}${minor}}|${dll}")
      if(major EQUAL 2)
        set(init init${name})
      else()
        set(init PyInit_${name})
      endif()
      string(APPEND _win_manifest_modules
        "  {\"file\": \"${_win_dir}/${arch}-${crt}/modules/${file}\", \"arch\": \"${arch}\", "
        "\"python\": \"${major}.${minor}\", \"crt\": \"${crt}\", \"init\": \"${init}\", \"dll\": \"${dll}\"},\n")
    endforeach()
    set(common_args
      -DCMAKE_BUILD_TYPE:STRING=RelWithDebInfo
      -DMV_SOURCE_DIR:PATH=${CMAKE_SOURCE_DIR}
      -DMV_CRT:STRING=${crt}
      -DMV_PYTHON3:FILEPATH=${MORVANTILE_HOST_PYTHON3})
    if(modules)
      string(REPLACE ";" "\\;" modules_arg "${modules}")
      ExternalProject_Add(windows_${arch}_${crt}
        SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/windows
        BINARY_DIR ${_win_dir}/${arch}-${crt}
        PREFIX ${_win_dir}/${arch}-${crt}-ep
        CMAKE_GENERATOR ${CMAKE_GENERATOR}
        CMAKE_CACHE_ARGS ${common_args}
          -DCMAKE_TOOLCHAIN_FILE:FILEPATH=${CMAKE_SOURCE_DIR}/cmake/windows/mingw-${arch}.cmake
          "-DMV_MODULES:STRING=${modules_arg}"
        BUILD_ALWAYS ON
        BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j 1
        INSTALL_COMMAND "")
    endif()
    if(MORVANTILE_GTEST_SOURCE_DIR)
      ExternalProject_Add(windows_${arch}_${crt}_tests
        SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/windows
        BINARY_DIR ${_win_dir}/${arch}-${crt}-tests
        PREFIX ${_win_dir}/${arch}-${crt}-tests-ep
        CMAKE_GENERATOR ${CMAKE_GENERATOR}
        CMAKE_CACHE_ARGS ${common_args}
          -DCMAKE_TOOLCHAIN_FILE:FILEPATH=${CMAKE_SOURCE_DIR}/cmake/windows/mingw-${arch}-tests.cmake
          -DMV_GTEST_DIR:PATH=${MORVANTILE_GTEST_SOURCE_DIR}
        BUILD_ALWAYS ON
        BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j 1
        BUILD_BYPRODUCTS ${_win_dir}/${arch}-${crt}-tests/test_winlayer.exe
        INSTALL_COMMAND "")
      list(APPEND _win_layer_tests "${arch}:${crt}")
    endif()
  endforeach()
endforeach()
if(NOT MORVANTILE_GTEST_SOURCE_DIR)
  message(STATUS "windows: no GoogleTest sources (install googletest); the Windows layer is not tested")
endif()

set(_win_missing_json "")
foreach(reason IN LISTS _win_missing)
  string(REPLACE "\\" "\\\\" reason "${reason}")
  string(REPLACE "\"" "\\\"" reason "${reason}")
  string(REPLACE "\n" "\\n" reason "${reason}")
  string(APPEND _win_missing_json "  \"${reason}\",\n")
endforeach()
string(REGEX REPLACE ",\n$" "\n" _win_manifest_modules "${_win_manifest_modules}")
string(REGEX REPLACE ",\n$" "\n" _win_missing_json "${_win_missing_json}")
file(WRITE ${_win_dir}/modules.json
  "{\n\"modules\": [\n${_win_manifest_modules}],\n\"missing\": [\n${_win_missing_json}]\n}\n")

# The modules' PE headers, and the step that makes their import libraries: needs no Wine.
add_test(NAME windows.modules COMMAND ${MORVANTILE_HOST_PYTHON3} -m unittest -v test_modules
         WORKING_DIRECTORY ${_win_tests})
if(CMAKE_GENERATOR MATCHES "Ninja")
  set(_win_ninja ${CMAKE_MAKE_PROGRAM})
else()
  set(_win_ninja "")
endif()
set_tests_properties(windows.modules PROPERTIES LABELS windows TIMEOUT 60
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/launcher;MORVANTILE_WINDOWS_MANIFEST=${_win_dir}/modules.json;MORVANTILE_NINJA=${_win_ninja}")

# The Windows layer's tests under Wine, in the build's session.
if(MORVANTILE_WINE_FOUND)
  foreach(pair IN LISTS _win_layer_tests)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 arch)
    list(GET pair 1 crt)
    if(arch STREQUAL "i686" AND NOT MORVANTILE_WINE32_FOUND)
      continue()
    endif()
    add_test(NAME windows.layer.${arch}.${crt}
      COMMAND ${MORVANTILE_HOST_PYTHON3} -m winesession run ${_win_dir}/${arch}-${crt}-tests/test_winlayer.exe
      WORKING_DIRECTORY ${MORVANTILE_WINE_SCRIPTS})
    set_tests_properties(windows.layer.${arch}.${crt} PROPERTIES
      FIXTURES_REQUIRED wine LABELS windows ENVIRONMENT "${MORVANTILE_WINE_ENV}" TIMEOUT 300)
  endforeach()
endif()
