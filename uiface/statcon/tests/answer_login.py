#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal of its own and answers its administrator login, stdlib only.

  answer_login.py LOGIN PASSWORD COMMAND...

Types LOGIN after "login: " and PASSWORD after "password: " (once the terminal's echo is off, so that the password
is typed the way a person's would be), then prints everything the command wrote to the terminal and exits with the
command's status. Exits 124 when a prompt does not come or the command does not end within 120 s in all.
"""
import os
import select
import subprocess
import sys
import termios
import time

TOTAL_SECONDS = 120


class Terminal:
    def __init__(self, argv):
        self.master, slave = os.openpty()
        self.process = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        self.deadline = time.monotonic() + TOTAL_SECONDS
        self.seen = b""
        self.closed = False

    def left(self):
        return max(0.0, self.deadline - time.monotonic())

    def read_some(self, wait):
        """Adds what the command wrote within `wait` seconds; False once the terminal has closed."""
        if self.closed:
            return False
        ready, _, _ = select.select([self.master], [], [], wait)
        if not ready:
            return True
        try:
            chunk = os.read(self.master, 4096)
        except OSError:  # EIO: every holder of the other side has gone
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.seen += chunk
        return True

    def wait_for(self, text, after):
        while self.seen.find(text, after) < 0:
            if self.left() == 0 or not self.read_some(min(self.left(), 0.5)):
                return -1
        return self.seen.find(text, after) + len(text)

    def echo_off(self):
        """Waits for the command to turn the echo off (the pseudo-terminal's two sides share their modes)."""
        while self.left() > 0:
            if not termios.tcgetattr(self.master)[3] & termios.ECHO:
                return True
            self.read_some(0.05)
        return False

    def finish(self):
        while self.left() > 0 and self.read_some(min(self.left(), 0.5)):
            pass
        try:
            return self.process.wait(timeout=max(self.left(), 1))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def main():
    if len(sys.argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    login, password, argv = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3:]
    term = Terminal(argv)
    at = term.wait_for(b"login: ", 0)
    if at >= 0:
        os.write(term.master, login + b"\n")
        at = term.wait_for(b"password: ", at)
    if at >= 0 and term.echo_off():
        os.write(term.master, password + b"\n")
    else:
        at = -1
    status = term.finish()
    os.close(term.master)
    sys.stdout.write(term.seen.decode("utf-8", "replace"))
    if at < 0 or status is None:
        print("\nanswer_login: no login and password prompts, or no end, within %d s" % TOTAL_SECONDS,
              file=sys.stderr)
        return 124
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
