# The module's names. POSIX: morvantile + major + minor digits + "cyg". Windows:
# morvantile + digits [+ "stackless"] [+ "_vs2010" | "_with_crt9_manifest"] [+ "_x64"];
# a build for a debug interpreter adds "_d" to the file name only, never to the module.

function(morvantile_posix_module_name out major minor)
  set(${out} "morvantile${major}${minor}cyg" PARENT_SCOPE)
endfunction()

# morvantile_windows_module_name(<module var> <file var> major minor
#                                [STACKLESS] [X64] [DEBUG] [CRT vs2010|with_crt9_manifest])
function(morvantile_windows_module_name out_module out_file major minor)
  cmake_parse_arguments(arg "STACKLESS;X64;DEBUG" "CRT" "" ${ARGN})
  set(name "morvantile${major}${minor}")
  if(arg_STACKLESS)
    string(APPEND name "stackless")
  endif()
  if(arg_CRT)
    string(APPEND name "_${arg_CRT}")
  endif()
  if(arg_X64)
    string(APPEND name "_x64")
  endif()
  set(file "${name}")
  if(arg_DEBUG)
    string(APPEND file "_d")
  endif()
  string(APPEND file ".pyd")
  set(${out_module} "${name}" PARENT_SCOPE)
  set(${out_file} "${file}" PARENT_SCOPE)
endfunction()
