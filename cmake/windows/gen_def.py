"""Writes the module definition (.def) of an interpreter library from the
names that the module's objects import from it, for dlltool to make the
import library the module links against.

    python3 gen_def.py --nm NM --dll python311.dll --out python311.def OBJ...

The interpreter's headers declare every function and datum of its interface
as imported from its library, so each one that an object uses shows as an
undefined `__imp_` reference (`__imp__` on i686, whose C names carry a
leading underscore).  Every name is listed as DATA: references go through the
import address table only, so no call thunk is needed.
"""

from __future__ import print_function

import argparse
import re
import subprocess
import sys

# The interpreter's interface: Py*, _Py* and the Windows constructor aliases.
INTERPRETER_NAME = re.compile(r'^_?Py[A-Za-z0-9_]*$')


def imported_names(nm, objects):
    out = subprocess.check_output([nm, '--undefined-only', '--portability'] + list(objects),
                                  universal_newlines=True)
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if not fields:
            continue
        if fields[0].startswith('__imp_'):
            names.add(fields[0][len('__imp_'):])
    return names


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument('--nm', required=True)
    parser.add_argument('--dll', required=True)
    parser.add_argument('--out', required=True)
    parser.add_argument('--underscore', action='store_true',
                        help='C names carry a leading underscore (i686)')
    parser.add_argument('objects', nargs='+')
    args = parser.parse_args(argv[1:])
    names = imported_names(args.nm, args.objects)
    if args.underscore:
        # __imp__PyList_Type: the C name _PyList_Type is the export PyList_Type
        # (and __imp___Py_NoneStruct the export _Py_NoneStruct).
        names = {n[1:] for n in names if n.startswith('_')}
    wanted = sorted(n for n in names if INTERPRETER_NAME.match(n))
    if not wanted:
        print('gen_def.py: the objects import nothing from the interpreter', file=sys.stderr)
        return 1
    with open(args.out, 'w') as f:
        f.write('LIBRARY %s\nEXPORTS\n' % args.dll)
        for name in wanted:
            f.write('    %s DATA\n' % name)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
