#!/usr/bin/python3
# A mail server for tests: listens on 127.0.0.1 on a port the system picks (or the one given after the
# folder, e.g. 25 inside a test's own network namespace), prints "PORT <n>" on
# standard output, and stores each message it takes as OUTDIR/<n>.eml: the envelope sender and recipients
# as "X-Envelope-From:" / "X-Envelope-To:" lines, then the message exactly as received.
# Stops when standard input closes (the test ends), so it never outlives the test.
#
# With the mode "early-answer" after the port it is an out-of-step server instead: it says "250" as soon
# as it holds message text without the end mark, and "554" once the end mark came. It takes no message;
# it notes in OUTDIR/events, one line each, "early" (the early "250" went), "end <bytes>" (the end mark
# came after that many message bytes) and "cut" (the connection ended inside the message).
#
# With the mode "early-pause" and a byte count N after it, it is an out-of-step server with a small
# receive buffer (64 KiB) whose early answer the test places: after the "354" it reads exactly N message
# bytes and notes "paused"; it stays silent and reads nothing until a line "answer" comes on standard input,
# then says "250" and notes "early"; it reads nothing more until a line "resume" comes, then reads on and
# notes "end <bytes>", "cut" or "reset" (the client reset the connection) as above.
import asyncio
import os
import socket
import sys
import threading

from aiosmtpd.smtp import SMTP

END_MARK = b"\r\n.\r\n"


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        head = "X-Envelope-From: %s\r\n" % envelope.mail_from
        for rcpt in envelope.rcpt_tos:
            head += "X-Envelope-To: %s\r\n" % rcpt
        path = os.path.join(self.folder, "%d.eml" % self.count)
        with open(path + ".tmp", "wb") as f:
            f.write(head.encode() + envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 Message accepted for delivery"


def note(folder, line):
    with open(os.path.join(folder, "events"), "a") as f:
        f.write(line + "\n")


async def early_answer(folder, reader, writer):
    writer.write(b"220 fixture\r\n")
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            command = line[:4].upper()
            if command == b"QUIT":
                writer.write(b"221 bye\r\n")
                break
            if command != b"DATA":
                writer.write(b"250 ok\r\n")
                continue
            writer.write(b"354 go ahead\r\n")
            received = 0
            tail = b""
            answered = False
            ended = False
            while not ended:
                chunk = await reader.read(1 << 16)
                if not chunk:
                    break
                window = tail + chunk
                at = window.find(END_MARK)
                if at >= 0:
                    received += at - len(tail)
                    ended = True
                    break
                received += len(chunk)
                tail = window[-(len(END_MARK) - 1):]
                if not answered:
                    answered = True
                    note(folder, "early")
                    writer.write(b"250 early\r\n")
            if not ended:
                note(folder, "cut")
                break
            note(folder, "end %d" % received)
            writer.write(b"554 refused after the end of the message\r\n")
    except ConnectionError:
        note(folder, "cut")
    writer.close()


class Lines:
    """The lines of standard input, each awaited by name; the process ends when it closes."""

    def __init__(self):
        self.seen = set()
        self.changed = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in sys.stdin:
            with self.changed:
                self.seen.add(line.strip())
                self.changed.notify_all()
        os._exit(0)

    def wait(self, name):
        with self.changed:
            self.changed.wait_for(lambda: name in self.seen)


def early_pause(folder, lines, conn, count):
    pending = b""

    def line():
        nonlocal pending
        while b"\n" not in pending:
            chunk = conn.recv(4096)
            if not chunk:
                return b""
            pending += chunk
        at = pending.index(b"\n") + 1
        text, pending = pending[:at], pending[at:]
        return text

    conn.sendall(b"220 fixture\r\n")
    while True:
        command = line()[:4].upper()
        if not command or command == b"QUIT":
            return
        if command != b"DATA":
            conn.sendall(b"250 ok\r\n")
            continue
        conn.sendall(b"354 go ahead\r\n")
        received = len(pending)
        while received < count:
            chunk = conn.recv(min(count - received, 1 << 16))
            if not chunk:
                note(folder, "cut")
                return
            received += len(chunk)
        note(folder, "paused")
        lines.wait("answer")
        conn.sendall(b"250 early\r\n")
        note(folder, "early")
        lines.wait("resume")
        # Only the tail is kept: the end mark is looked for across the joins of the chunks.
        tail = b""
        while True:
            chunk = conn.recv(1 << 16)
            if not chunk:
                note(folder, "cut")
                return
            window = tail + chunk
            at = window.find(END_MARK)
            if at >= 0:
                note(folder, "end %d" % (received - len(tail) + at))
                return
            received += len(chunk)
            tail = window[-(len(END_MARK) - 1):]


def serve_early_pause(folder, port, count):
    lines = Lines()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Set before listening, so that the window the connection offers is this small from its start.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    try:
        early_pause(folder, lines, conn, count)
    except (ConnectionResetError, BrokenPipeError):
        note(folder, "reset")
    conn.close()
    threading.Event().wait()  # until standard input closes


async def main():
    folder = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    mode = sys.argv[3] if len(sys.argv) > 3 else ""
    if mode == "early-pause":
        serve_early_pause(folder, port, int(sys.argv[4]))
        return
    loop = asyncio.get_running_loop()
    if mode == "early-answer":
        server = await asyncio.start_server(lambda r, w: early_answer(folder, r, w), "127.0.0.1", port)
    else:
        store = Store(folder)
        server = await loop.create_server(lambda: SMTP(store, hostname="fixture"), "127.0.0.1", port)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


asyncio.run(main())
