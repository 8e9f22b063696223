"""The installer's three functions as the interpreter runs their rules,
rewriting the page in place: the reference the module is compared with."""


def model_add_code_after_line(file_path, code_to_add, target_line):
    try:
        with open(file_path, "r") as file:
            lines = file.readlines()
        new_lines = []
        found = False
        for line in lines:
            new_lines.append(line)
            if target_line in line and not found:
                if line.endswith("\n"):
                    new_lines[-1] = line.rstrip("\n")
                new_lines.append(code_to_add)
                found = True
        if not found:
            print(f"Target line '{target_line}' not found in file. Code not added.")
            return None
        with open(file_path, "w") as file:
            file.writelines(new_lines)
    except Exception as e:
        print(f"An error occurred: {e}")


def _model_walk(extra):
    def add(file_path, code_to_add, target_line):
        try:
            with open(file_path, "r") as file:
                lines = file.readlines()
            new_lines = []
            found = False
            i = 0
            while i < len(lines):
                line = lines[i]
                new_lines.append(line)
                if target_line in line and not found:
                    if i + extra < len(lines):
                        new_lines.extend(lines[i + 1:i + 1 + extra])
                        i += extra
                    new_lines.append(code_to_add)
                    found = True
                i += 1
            if not found:
                print(f"Target line '{target_line}' not found in file. Code not added.")
                return None
            with open(file_path, "w") as file:
                file.writelines(new_lines)
        except Exception as e:
            print(f"An error occurred: {e}")
    return add


MODEL = {
    "add_code_after_line": model_add_code_after_line,
    "add_code_after_two_lines": _model_walk(1),
    "add_code_after_three_lines": _model_walk(3),
}
FUNCTIONS = list(MODEL)

# The code the installer inserts has this shape: a line break before and after.
X = "\nX\n"
