"""Shared by every integration test: each run writes into a temporary folder of its own, made
here and removed when the run ends, so nothing is left in the machine's temp folder and runs
side by side never share (or clean up) each other's folders."""
import shutil
import tempfile

import pytest


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # Before the temp-path plugin reads the option. A folder the caller named stays theirs.
    if config.option.basetemp is None:
        config._ek_basetemp = tempfile.mkdtemp(prefix="ek-pytest-")
        config.option.basetemp = config._ek_basetemp


def pytest_unconfigure(config):
    made = getattr(config, "_ek_basetemp", None)
    if made:
        shutil.rmtree(made, ignore_errors=True)
