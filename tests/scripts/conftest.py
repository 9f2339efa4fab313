"""The scripts' tests import their helpers by name (pytest runs in importlib mode)."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
