#!/usr/bin/python3
# A mail server for tests: listens on 127.0.0.1 on a port the system picks (or the one given after the
# folder, e.g. 25 inside a test's own network namespace), prints "PORT <n>" on
# standard output, and stores each message it takes as OUTDIR/<n>.eml: the envelope sender and recipients
# as "X-Envelope-From:" / "X-Envelope-To:" lines, then the message exactly as received.
# Stops when standard input closes (the test ends), so it never outlives the test.
import asyncio
import os
import sys

from aiosmtpd.smtp import SMTP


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


async def main():
    store = Store(sys.argv[1])
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(store, hostname="fixture"), "127.0.0.1",
                                      int(sys.argv[2]) if len(sys.argv) > 2 else 0)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


asyncio.run(main())
