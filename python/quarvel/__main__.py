"""`python -m quarvel`: the command line of quarvel.cli."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
