"""python -m mvdb [options] script.py [args]"""
import sys

from mvdb import cli

sys.exit(cli.main(sys.argv[1:]))
