"""Every bench that opens a socket runs in a network namespace of its own: scripts/isolated makes
one (only a loopback interface) and runs the bench again inside it."""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_isolated(script):
    """Runs SCRIPT again, with this process's arguments, under scripts/isolated unless this is
    already the run inside it; returns only inside the namespace."""
    if os.environ.get("KD_ISOLATED_INNER"):
        return
    isolated = os.path.join(ROOT, "scripts", "isolated")
    os.execv(isolated, [isolated, sys.executable, os.path.abspath(script), *sys.argv[1:]])
