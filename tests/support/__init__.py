"""Test support: the module built for the running interpreter, and a small stand-in for
the debug server that drives it."""
import sys

MODULE_NAME = "morvantile%d%dcyg" % sys.version_info[:2]
tracer = __import__(MODULE_NAME)
