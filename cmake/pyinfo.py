# Prints what the build needs to know of the interpreter running it, as CMake list items:
# major;minor;debug;include;platinclude;extension suffix;library dir;library file
import sys
import sysconfig

def main():
    paths = sysconfig.get_paths()
    cfg = sysconfig.get_config_var
    debug = 1 if (hasattr(sys, "gettotalrefcount") or cfg("Py_DEBUG")) else 0
    suffix = cfg("EXT_SUFFIX") or cfg("SO") or ".so"
    if sys.version_info[0] == 2:
        suffix = ".so"
    sys.stdout.write(";".join([
        str(sys.version_info[0]), str(sys.version_info[1]), str(debug),
        paths["include"], paths.get("platinclude", paths["include"]), suffix,
        cfg("LIBDIR") or "", cfg("LDLIBRARY") or ""]))

main()
