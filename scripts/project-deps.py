"""Prints the project's requirements (dependencies and the named extras) from pyproject.toml, one per line."""
import pathlib
import sys

try:
    import tomllib
except ImportError:  # CPython 3.10
    tomllib = None

root = pathlib.Path(__file__).resolve().parent.parent
text = (root / "pyproject.toml").read_text(encoding="utf-8")
if tomllib is None:
    sys.exit("scripts/project-deps.py needs CPython 3.11 or newer (tomllib)")
project = tomllib.loads(text)["project"]
reqs = list(project.get("dependencies", []))
for extra in sys.argv[1:]:
    reqs += project["optional-dependencies"][extra]
print("\n".join(dict.fromkeys(reqs)))
