"""Shared by every integration test: what a run writes to its temporary folders goes
with the run, so nothing is left in the machine's temp folder."""
import os
import shutil

import pytest


@pytest.fixture(scope="session", autouse=True)
def _remove_temporary_folders(tmp_path_factory):
    # Autouse and session-wide: set up first, so it is torn down after every fixture that
    # wrote into the folders (and stopped its processes).
    yield
    base = tmp_path_factory.getbasetemp()
    shutil.rmtree(base, ignore_errors=True)
    current = base.parent / "pytest-current"
    try:
        if os.path.realpath(current) == str(base):
            current.unlink()
        base.parent.rmdir()  # only when no other run has its folder there
    except OSError:
        pass
