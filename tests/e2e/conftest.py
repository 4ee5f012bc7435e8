"""Fixtures of the end-to-end tests; their code and documentation are in e2e_fixtures.py, which
tests/browser/conftest.py uses too."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from e2e_fixtures import *  # noqa: E402,F401,F403  (hooks and fixtures, see e2e_fixtures.__all__)
