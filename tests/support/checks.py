"""What the end-to-end scripts share: checks that print and count, and free
ports on 127.0.0.1. Standard library only."""

import socket

failures = []


def check(condition, what):
    """Prints the check; a failed one is kept in `failures`."""
    print(("ok: " if condition else "FAIL: ") + what, flush=True)
    if not condition:
        failures.append(what)


def free_port():
    """A port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
