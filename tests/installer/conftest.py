"""Fixtures of the installer's tests."""

import shutil

import pytest

from pages import BUILT, SAMPLE


@pytest.fixture
def site(tmp_path):
    """A directory holding a copy of the built module and of the sample page."""
    d = tmp_path / "site"
    d.mkdir()
    shutil.copy2(BUILT, d / BUILT.name)
    shutil.copyfile(SAMPLE, d / "index.html")
    return d
