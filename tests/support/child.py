"""Runs a piece of test code in a fresh interpreter (the one running the tests), for cases
that crash, abort or hang the interpreter when the module is at fault: the test then
reports what happened instead of taking the whole run down with it."""
import os
import subprocess
import sys
import textwrap

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The child runs with the tests' folder on its path, and ends by SIGALRM (whose default
# action ends the process) if it is still running after `timeout` seconds: a thread that
# hangs holding the interpreter lock cannot be stopped any other way.
PRELUDE = """\
import signal
import sys
sys.path.insert(0, %(tests)r)
signal.alarm(%(timeout)d)
"""


class ChildResult(object):
    def __init__(self, status, out, err):
        self.status = status
        self.out = out
        self.err = err

    def describe(self):
        return "status %s\n--- stdout\n%s--- stderr\n%s" % (self.status, self.out, self.err)


def run_child(code, timeout=60, env=None):
    """Runs `code` (dedented) after the prelude; returns its status and output as text.
    `env` adds to the environment of the child."""
    source = PRELUDE % dict(tests=TESTS_DIR, timeout=timeout) + textwrap.dedent(code)
    child_env = None
    if env:
        child_env = dict(os.environ)
        child_env.update(env)
    process = subprocess.Popen([sys.executable, "-c", source], cwd=TESTS_DIR, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=child_env)
    out, err = process.communicate()
    return ChildResult(process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"))
