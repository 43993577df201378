"""What the end-to-end scripts share: checks that print and count, and ports
held for a run. Standard library only."""

import socket

failures = []


def check(condition, what):
    """Prints the check; a failed one is kept in `failures`."""
    print(("ok: " if condition else "FAIL: ") + what, flush=True)
    if not condition:
        failures.append(what)


_held = []  # the sockets that hold ports until this process ends


def held_port(servent_listens=False):
    """A port on 127.0.0.1 held until this process ends by a socket that is
    bound and never listens: a connection to it is refused, and nobody else
    is given it meanwhile (neither a bind on port 0 nor an outgoing
    connection gets it, and binding its number fails). A port picked and
    released could be taken before the program binds it.

    servent_listens: the socket is bound with SO_REUSEADDR, as the servent
    (and nginx, and Python's servers) bind their listeners, so that the one
    told this port can listen on it while it is held; and to every address,
    as the servent binds it (it never listens, so nothing reaches it): held on
    127.0.0.1 alone, it could be a port a socket holds on another loopback
    address, and the servent's bind would fail."""
    s = socket.socket()
    if servent_listens:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0" if servent_listens else "127.0.0.1", 0))
    _held.append(s)
    return s.getsockname()[1]

