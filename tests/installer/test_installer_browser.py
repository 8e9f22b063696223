"""A real browser reads the page the installer edited: headless Chromium
builds its DOM, and the strategy list must offer Quadshift right after
Cascade, once, with the rest of the page as it was.

scripts/test installs Debian's chromium package where it is missing and the
machine allows it; the test is skipped only where there is none.
"""
import os
import shutil
import subprocess
from html.parser import HTMLParser

import pytest

from pages import ANCHOR, OPTION_LINE, SAMPLE, run

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

pytestmark = pytest.mark.skipif(
    CHROMIUM is None,
    reason="Chromium is not installed and could not be (scripts/test installs Debian's chromium package "
           "with apt-get when run as root)")


def browser_env():
    # The browser is no interpreter of ours: none of the sanitizer runtime or
    # allocator settings a test run may carry apply to it.
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "PYTHONMALLOC") and not k.endswith("SAN_OPTIONS")}
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return env


def dom_of(page, profile):
    """The DOM Chromium builds from the page file, serialised."""
    cmd = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--disable-extensions",
           f"--user-data-dir={profile}", "--dump-dom", page.as_uri()]
    if os.geteuid() == 0:
        cmd.insert(1, "--no-sandbox")  # its sandbox refuses to run as root
    proc = subprocess.run(cmd, env=browser_env(), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "<select" in proc.stdout, proc.stdout
    return proc.stdout


class Options(HTMLParser):
    """The (value, label) pairs of the options of the select with the given id."""

    def __init__(self, select_id):
        super().__init__()
        self.select_id, self.in_select, self.in_option, self.options = select_id, False, False, []

    def handle_starttag(self, tag, attrs):
        if tag == "select":
            self.in_select = dict(attrs).get("id") == self.select_id
        elif tag == "option" and self.in_select:
            self.in_option = True
            self.options.append((dict(attrs).get("value"), ""))

    def handle_data(self, data):
        if self.in_option:
            value, label = self.options[-1]
            self.options[-1] = (value, label + data)

    def handle_endtag(self, tag):
        if tag == "option":
            self.in_option = False
        elif tag == "select":
            self.in_select = False


def options_of(dom):
    parser = Options("strategy")
    parser.feed(dom)
    return parser.options


def test_browser_lists_quadshift_right_after_cascade(site, tmp_path):
    assert run(site) == ("", "")
    before = dom_of(SAMPLE, tmp_path / "profile-before")
    after = dom_of(site / "index.html", tmp_path / "profile-after")

    assert options_of(before) == [("Pendulum", "Pendulum"), ("Cascade", "Cascade"), ("Stairway", "Stairway")]
    assert options_of(after) == [("Pendulum", "Pendulum"), ("Cascade", "Cascade"), ("Quadshift", "Quadshift"),
                                 ("Stairway", "Stairway")]
    # nothing else of the page changed: the DOM differs by the option line alone
    lines = before.splitlines(keepends=True)
    anchor = [i for i, line in enumerate(lines) if ANCHOR in line]
    assert len(anchor) == 1
    i = anchor[0] + 1
    assert after == "".join(lines[:i] + [OPTION_LINE] + lines[i:])
