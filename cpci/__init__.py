"""Not the Python package: this folder holds the C++ client library.

Python imports it as `cpci` when it runs in the project's top folder, since the current folder
comes first on its path. Then this file looks for the real package (installed, or python/ on
the path) elsewhere on the path and hands the import over to it; without one, the import fails
with a message that says so instead of leaving an empty namespace package behind.
"""

import importlib.machinery
import importlib.util
import os
import sys

_source_top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_elsewhere = [entry for entry in sys.path
              if os.path.abspath(entry or os.curdir) != _source_top]
_spec = importlib.machinery.PathFinder.find_spec(__name__, _elsewhere)
if _spec is None or _spec.loader is None or _spec.origin in (None, "namespace"):
    raise ImportError(
        f"'import cpci' found {os.path.dirname(os.path.abspath(__file__))}, the C++ client "
        "library's source folder, and no installed cpci package: install it (pip install "
        "--no-build-isolation ./python, see docs/python.md) or put the python/ folder on "
        "PYTHONPATH", name=__name__)
_module = importlib.util.module_from_spec(_spec)
sys.modules[__name__] = _module  # what the import statement gives back
_spec.loader.exec_module(_module)
