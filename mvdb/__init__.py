"""mvdb: a small terminal debugger over the morvantile trace module.

Run a script under it with `python -m mvdb [options] script.py [args]`. The module built for
the running interpreter is looked up in $MORVANTILE_MODULE_DIR, then in build/python of the
repository that holds this package."""
import errno
import os
import sys

try:
    import __builtin__ as builtins_module
except ImportError:
    import builtins as builtins_module

# The interpreter's own import function, taken before any init replaces the builtin.
DEFAULT_IMPORT = builtins_module.__import__

MODULE_NAME = "morvantile%d%dcyg" % sys.version_info[:2]
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
START_CWD = os.getcwd()


def canonical(filename):
    """The absolute name of a source file, as breakpoints and listings use it."""
    if filename.startswith("<") and filename.endswith(">"):
        return filename
    name = os.path.abspath(filename)
    if name.endswith((".pyc", ".pyo")):
        name = name[:-1]
    return name


def display_name(filename):
    """A file name as shown to the user: relative to the starting directory when it is
    below it, else absolute."""
    if filename.startswith("<"):
        return filename
    rel = os.path.relpath(filename, START_CWD)
    if rel == os.pardir or rel.startswith(os.pardir + os.sep):
        return filename
    return rel


def module_dirs():
    dirs = []
    if os.environ.get("MORVANTILE_MODULE_DIR"):
        dirs.append(os.environ["MORVANTILE_MODULE_DIR"])
    dirs.append(os.path.join(os.path.dirname(PACKAGE_DIR), "build", "python"))
    return dirs


def count(number, noun):
    """"1 hit", "2 hits"."""
    return "%d %s%s" % (number, noun, "" if number == 1 else "s")


def broken_pipe(exc):
    """Whether a write failed because its reader has gone (Python ignores SIGPIPE)."""
    return getattr(exc, "errno", None) == errno.EPIPE


def load_module():
    """The module built for the running interpreter. ImportError says where it was looked for."""
    dirs = module_dirs()
    saved = sys.path[:]
    sys.path[:0] = dirs
    try:
        module = __import__(MODULE_NAME)
    except ImportError as exc:
        raise ImportError("cannot load %s from %s: %s" % (MODULE_NAME, os.pathsep.join(dirs), exc))
    finally:
        sys.path[:] = saved
    if DEFAULT_IMPORT is getattr(module, "__import__", None):
        raise ImportError("the builtins already hold the import hook of %s" % MODULE_NAME)
    return module
