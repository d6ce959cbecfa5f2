"""The desktop entry that the install step writes, read the way the install
test and the desktop end-to-end test both check it: its keys against the one
table the configuration gives, and desktop-file-validate.
"""

import subprocess
from pathlib import Path


def entry_keys(path):
    """(the group line, {key: value} of the lines after it)."""
    lines = Path(path).read_text().splitlines()
    return lines[0], dict(line.partition("=")[::2] for line in lines[1:])


def expected_keys(config, executable, wm_class):
    """The keys the install step writes for a host of this configuration
    installed with this executable; wm_class is the class GTK gives its
    windows (the program's file name, capitalised, when it names none)."""
    schemes = config["plugins"]["deep-link"]["desktop"]["schemes"]
    return {
        "Type": "Application",
        "Name": config["productName"],
        "Comment": config["package"]["description"],
        "Exec": f"{executable} %u",
        "Icon": config["identifier"],
        "Terminal": "false",
        "Categories": "Office;Viewer;",
        "MimeType": "".join(f"x-scheme-handler/{s};" for s in schemes),
        "StartupWMClass": wm_class,
    }


def validation(path):
    """(exit status, what it printed) of desktop-file-validate: (0, "") passes."""
    run = subprocess.run(["desktop-file-validate", str(path)], capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr
