"""The type stubs shipped in the wheel agree with the built modules, as mypy's stubtest sees them."""
import os
import pathlib
import shutil
import subprocess
import sys

import sealwick

STUBS = pathlib.Path(__file__).resolve().parent.parent / "stubs"
PACKAGES = ["sealwick", "sealwick_serving"]


def test_stubs_match_the_modules_names_signatures_and_classes(tmp_path):
    env = None
    site = pathlib.Path(sealwick.__file__).parent
    if site.name in ("site-packages", "dist-packages"):
        # Installed: the stub-only packages must sit beside the modules, marked as typed.
        for package in PACKAGES:
            assert (site / f"{package}-stubs" / "py.typed").is_file(), f"{package}-stubs not installed in {site}"
    else:
        # A development build on PYTHONPATH: check the stub sources, under the packages' own names.
        for package in PACKAGES:
            shutil.copytree(STUBS / f"{package}-stubs", tmp_path / "mypypath" / package)
        env = {**os.environ, "MYPYPATH": str(tmp_path / "mypypath")}
    # The service module creates ./tmp on import: run where that does no harm.
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--allowlist", str(STUBS / "allowlist.txt"),
                           *PACKAGES], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
