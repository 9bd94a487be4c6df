#!/usr/bin/python3
"""FTP server for the RAW-over-FTP tests: pyftpdlib on a loopback port the
system picks, serving one folder to one user, with downloads throttled so
that the player's reads run ahead of the download. Prints the port, then
serves until it is stopped."""
import argparse
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", default="viewer")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--rate", type=int, default=0, help="bytes per second sent, 0 for no limit")
    args = parser.parse_args()

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elr")

    class Data(ThrottledDTPHandler):
        write_limit = args.rate
        read_limit = 0
        ac_out_buffer_size = 4096

    class Control(FTPHandler):
        pass

    Control.authorizer = authorizer
    if args.rate:
        Control.dtp_handler = Data
    Control.passive_ports = None
    Control.permit_foreign_addresses = False

    import logging
    logging.basicConfig(level=logging.ERROR)
    server = FTPServer(("127.0.0.1", 0), Control)
    print(server.socket.getsockname()[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
