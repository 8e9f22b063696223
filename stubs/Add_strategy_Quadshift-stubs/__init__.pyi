# Types of the Add_strategy_Quadshift module. Importing it registers the
# strategy in the host's index.html; the three functions insert code_to_add
# after the first line containing target_line. They report every failure
# with one printed line and return None; they never raise for a file problem.

import os as os
import sys as sys
from _typeshed import FileDescriptorOrPath

def add_code_after_line(file_path: FileDescriptorOrPath, code_to_add: str, target_line: str) -> None: ...
def add_code_after_two_lines(file_path: FileDescriptorOrPath, code_to_add: str, target_line: str) -> None: ...
def add_code_after_three_lines(file_path: FileDescriptorOrPath, code_to_add: str, target_line: str) -> None: ...

code1: str
base_path: str
file_path_html: str
file_path_js: str
