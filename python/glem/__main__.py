"""``python -m glem``: the same as the ``glem`` command."""

import sys

from .cli import main

sys.exit(main())
