"""python -m nkpipe: the nkpipe tool, with the same commands and options.

The tool is the one installed inside this package (pip puts it there), else the
one beside it in a build tree, else the nkpipe on PATH.
"""

import os
import pathlib
import shutil
import sys


def tool() -> str:
    beside = pathlib.Path(__file__).resolve().parent / "bin" / "nkpipe"
    if os.access(beside, os.X_OK):
        return str(beside)
    found = shutil.which("nkpipe")
    if found:
        return found
    sys.exit(f"python -m nkpipe: no nkpipe tool: none was installed with the package ({beside}) and none is on PATH")


def main() -> None:
    path = tool()
    # The tool takes this process over: its exit status, output and signals are the tool's own.
    os.execv(path, ["nkpipe", *sys.argv[1:]])


if __name__ == "__main__":
    main()
