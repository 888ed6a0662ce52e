#!/usr/bin/env python3
"""An anonymous FTP server over one folder whose active data connections come from port 20, as FTP servers
usually open them. Arguments: address, control port, folder."""
import socket
import sys

from pyftpdlib import authorizers, handlers, servers


class PortTwentyDTP(handlers.ActiveDTP):
    def connect_af_unspecified(self, addr, source_address=None):
        # Port 20 again while an earlier data connection from it waits in TIME_WAIT.
        self.create_socket(socket.AF_INET, socket.SOCK_STREAM)
        self.set_reuse_addr()
        self.bind((source_address[0], 20))
        self.connect(addr)
        return socket.AF_INET


def main():
    address, port, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    auth = authorizers.DummyAuthorizer()
    auth.add_anonymous(folder)
    auth.add_user("user", "secret-word", folder)
    handler = handlers.FTPHandler
    handler.authorizer = auth
    handler.active_dtp = PortTwentyDTP
    handler.permit_foreign_addresses = True
    server = servers.FTPServer((address, port), handler)
    print("listening", flush=True)
    server.serve_forever(timeout=1)


if __name__ == "__main__":
    main()
