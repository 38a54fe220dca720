"""The command line: python -m mvdb [options] script.py [args]."""
from __future__ import print_function

import argparse
import sys

import mvdb
from mvdb import commands
from mvdb.debugger import Debugger

DESCRIPTION = """Runs a Python script under the debugger. It stops at the script's first
line and reads commands (type help for the list). With -c or -x the commands come from the
command line and from files, in the order given, and the session is not interactive: once
they are used up, the program runs on to its end without stopping."""


def main(argv):
    parser = argparse.ArgumentParser(prog="python -m mvdb", description=DESCRIPTION)
    parser.add_argument("-c", "--command", dest="sources", action="append", metavar="COMMAND",
                        type=lambda text: ("command", text), help="a debugger command (repeatable)")
    parser.add_argument("-x", "--commands", dest="sources", action="append", metavar="FILE",
                        type=lambda text: ("file", text),
                        help="a file of debugger commands, one a line; # starts a comment")
    parser.add_argument("-e", "--exceptions", choices=sorted(commands.MODES), default="unhandled",
                        help="which exceptions stop the program (default: unhandled)")
    parser.add_argument("script", help="the Python script to debug")
    parser.add_argument("args", nargs=argparse.REMAINDER, help="its arguments")
    options = parser.parse_args(argv)

    script_commands = None
    if options.sources:
        script_commands = []
        for kind, text in options.sources:
            if kind == "command":
                script_commands.append(text)
                continue
            try:
                with open(text) as f:
                    lines = [line.strip() for line in f]
            except (IOError, OSError) as exc:
                print("mvdb: cannot read the command file %s: %s" % (text, exc.strerror), file=sys.stderr)
                return 2
            script_commands.extend(line for line in lines if line and not line.startswith("#"))

    try:
        module = mvdb.load_module()
    except ImportError as exc:
        print("mvdb: %s" % exc, file=sys.stderr)
        return 2
    debugger = Debugger(module, script_commands, options.exceptions)
    try:
        code = debugger.load(options.script)
    except (IOError, OSError) as exc:
        print("mvdb: cannot read the script %s: %s" % (options.script, exc.strerror), file=sys.stderr)
        return 2
    except SyntaxError as exc:
        print("mvdb: cannot compile %s: %s" % (options.script, exc), file=sys.stderr)
        return 1
    return debugger.run(code, options.script, options.args)
