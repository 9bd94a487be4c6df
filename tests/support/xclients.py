#!/usr/bin/python3
"""The clients of an X server as the server sees them (X-Resource), and the
server ending one (KillClient), as another X client on the display can do:

    xclients.py kill-windowless <display> <pid>
        ends every connection of process <pid> that holds no window (a
        program's picture connections, never its toolkit's) and prints how
        many it ended; exit status 1 when it ended none.

Python tests import it.
"""
import sys

try:
    from Xlib import display as xdisplay
    from Xlib.ext import res
    from Xlib.protocol import request
except ImportError:
    sys.stderr.write("xclients.py needs python3-xlib (tools/install-deps.sh installs it)\n")
    raise


def clients_of(d, pid):
    """(resource base, {resource type name: count}) of each connection of `pid`."""
    found = []
    for client in d.res_query_clients().clients:
        if client.resource_base == 0:
            continue  # the server's own; as a query, 0 means every client
        spec = {"client": client.resource_base, "mask": res.LocalClientPIDMask}
        ids = d.res_query_client_ids([spec]).ids
        if not any(i.value and i.value[0] == pid for i in ids):
            continue
        kinds = {}
        for kind in d.res_query_client_resources(client.resource_base).types:
            kinds[d.get_atom_name(kind.resource_type)] = kind.count
        found.append((client.resource_base, kinds))
    return found


def a_resource_of(d, base):
    """The id of one resource the connection `base` holds (KillClient names a
    connection by one), or None."""
    sizes = d.res_query_resource_bytes(base, [{"resource": 0, "type": 0}]).sizes
    for size in sizes:
        if size.size.resource:
            return size.size.resource
    return None


def kill_windowless(display_name, pid):
    """Ends the connections of `pid` that hold no window; how many it ended."""
    d = xdisplay.Display(display_name)
    try:
        ended = 0
        for base, kinds in clients_of(d, pid):
            if kinds.get("WINDOW", 0) > 0:
                continue
            resource = a_resource_of(d, base)
            if resource is None:
                continue
            request.KillClient(display=d.display, resource=resource)
            ended += 1
        d.sync()
        return ended
    finally:
        d.close()


def main(argv):
    if len(argv) == 4 and argv[1] == "kill-windowless":
        ended = kill_windowless(argv[2], int(argv[3]))
        print(ended)
        return 0 if ended > 0 else 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
