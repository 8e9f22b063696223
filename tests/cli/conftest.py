"""Fixtures of the command-line tests."""

import pytest


@pytest.fixture
def empty_dir(tmp_path, monkeypatch):
    """The working directory, empty: a command given bad input must leave it so."""
    monkeypatch.chdir(tmp_path)
    return tmp_path
