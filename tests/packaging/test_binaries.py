"""The built modules as another Linux system loads them: the symbol versions
they need from the C library and the C++ runtime, and what they export."""

import importlib.resources
import importlib.util
import json
import os
import platform
import sys

import pytest
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection
from elftools.elf.sections import SymbolTableSection

MODULES = ["Quadshift", "Add_strategy_Quadshift", "Quadshift_odds"]

# The sanitizer build needs its runtimes' newer symbols and is never shipped.
pytestmark = pytest.mark.skipif(
    sys.platform != "linux" or bool(os.environ.get("QUADSHIFT_SANITIZED")), reason="the shipped Linux build only"
)


def allowed_versions(tag):
    """Every symbol version the tag allows, from the policy auditwheel itself applies."""
    policies = json.loads((importlib.resources.files("auditwheel.policy") / "manylinux-policy.json").read_text())
    (policy,) = [p for p in policies if p["name"] == tag]
    versions = policy["symbol_versions"][platform.machine()]
    return {f"{prefix}_{v}" for prefix, numbers in versions.items() for v in numbers}


def needed_versions(elf):
    for section in elf.iter_sections():
        if isinstance(section, GNUVerNeedSection):
            for verneed, auxiliaries in section.iter_versions():
                for aux in auxiliaries:
                    yield verneed.name, aux.name


def exported(elf):
    dynsym = elf.get_section_by_name(".dynsym")
    assert isinstance(dynsym, SymbolTableSection)
    return {
        s.name
        for s in dynsym.iter_symbols()
        if s.entry.st_shndx != "SHN_UNDEF" and s.entry.st_info.bind in ("STB_GLOBAL", "STB_WEAK") and s.name
    }


@pytest.fixture(params=MODULES)
def module_elf(request):
    with open(importlib.util.find_spec(request.param).origin, "rb") as f:
        yield request.param, ELFFile(f)


def test_needs_nothing_newer_than_manylinux_2_28(module_elf):
    _, elf = module_elf
    allowed = allowed_versions("manylinux_2_28")
    needed = set(needed_versions(elf))
    assert needed
    assert {(lib, v) for lib, v in needed if v not in allowed} == set()


def test_exports_only_its_entry(module_elf):
    name, elf = module_elf
    assert exported(elf) == {f"PyInit_{name}"}
