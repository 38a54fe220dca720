# The Wine session that every test of a Windows program runs in (the launcher's and the
# Windows layer's): one prefix per build directory, so that parallel builds never share a
# wineserver or a registry, started before the first such test and stopped after the last
# (the CTest fixture "wine"). tests/wine/winesession.py does the work.
#
# The prefix lies in the build directory (it grows to about 1.3 GB): deleting the build
# directory deletes it, and the next run of the same build directory finds it ready. Its
# path may be long or hold any character: Wine's server socket is not in the prefix but in
# a temporary folder of its own.
#
# Sets MORVANTILE_WINE_FOUND, MORVANTILE_WINE32_FOUND (32-bit programs run too) and
# MORVANTILE_WINE_ENV (the environment of a test that runs Windows programs).

find_program(MORVANTILE_WINE wine)
# The loaders of one width (Debian keeps them out of PATH).
find_program(MORVANTILE_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(MORVANTILE_WINE64 wine64)
find_program(MORVANTILE_WINESERVER wineserver PATHS /usr/lib/wine)
# Debian's interpreter first: the session script needs only the standard library.
find_program(MORVANTILE_HOST_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(MORVANTILE_HOST_PYTHON3 NAMES python3)

set(MORVANTILE_WINE_FOUND OFF)
set(MORVANTILE_WINE32_FOUND OFF)
if(NOT MORVANTILE_WINE OR NOT MORVANTILE_WINESERVER OR NOT MORVANTILE_HOST_PYTHON3)
  message(STATUS "wine: wine, wineserver or python3 not found; no Windows program is run in the tests "
                 "(install wine64 wine)")
  return()
endif()
set(MORVANTILE_WINE_FOUND ON)
# Debian's wine32:i386 installs the 32-bit loader beside the 64-bit one.
if(EXISTS /usr/lib/wine/wine)
  set(MORVANTILE_WINE32_FOUND ON)
  set(MORVANTILE_WINE32 /usr/lib/wine/wine)
else()
  set(MORVANTILE_WINE32 "")
  message(STATUS "wine: no 32-bit Wine; the i686 programs are not run in the tests "
                 "(dpkg --add-architecture i386; install wine32:i386)")
endif()

if(NOT MORVANTILE_WINE64)
  set(MORVANTILE_WINE64 "")
endif()
set(MORVANTILE_WINE_ENV
  PYTHONDONTWRITEBYTECODE=1
  "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix"
  WINEDEBUG=-all
  "MORVANTILE_WINE=${MORVANTILE_WINE}"
  "MORVANTILE_WINE32=${MORVANTILE_WINE32}"
  "MORVANTILE_WINE64=${MORVANTILE_WINE64}"
  "MORVANTILE_WINESERVER=${MORVANTILE_WINESERVER}"
  "MORVANTILE_WINE_STATE=${CMAKE_BINARY_DIR}/wine-session.json")
set(MORVANTILE_WINE_SCRIPTS ${CMAKE_SOURCE_DIR}/tests/wine)

# Starts the wineserver (and a virtual display when Xvfb is there) before the tests and
# stops them after, with every standard stream of Wine's own long-running processes away
# from CTest's pipes.
add_test(NAME wine.start COMMAND ${MORVANTILE_HOST_PYTHON3} -m winesession start
         WORKING_DIRECTORY ${MORVANTILE_WINE_SCRIPTS})
add_test(NAME wine.stop COMMAND ${MORVANTILE_HOST_PYTHON3} -m winesession stop
         WORKING_DIRECTORY ${MORVANTILE_WINE_SCRIPTS})
set_tests_properties(wine.start PROPERTIES
  FIXTURES_SETUP wine LABELS wine ENVIRONMENT "${MORVANTILE_WINE_ENV}" TIMEOUT 180
  RESOURCE_LOCK wine_session)
set_tests_properties(wine.stop PROPERTIES
  FIXTURES_CLEANUP wine LABELS wine ENVIRONMENT "${MORVANTILE_WINE_ENV}" TIMEOUT 60
  RESOURCE_LOCK wine_session)
