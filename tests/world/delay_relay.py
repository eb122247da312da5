#!/usr/bin/python3
"""A TCP relay that makes a link as slow as a long-distance one, for the test world.

    delay_relay.py --listen ADDR:PORT --to ADDR:PORT --rtt-ms N [--log FILE]

Every chunk of bytes is held half the round trip in each direction. A client's first
bytes are held one round trip more, because over a real link its TCP handshake would have
taken that long before it could send them. The end of a direction (FIN) is held like the
bytes before it. Bandwidth, loss and TCP's slow start are not modelled.

The log has one JSON object a line, times from CLOCK_MONOTONIC (Python's time.monotonic
in any process of the machine):
  {"conn": N, "event": "open", "time": T}                      a client connected
  {"conn": N, "event": "up"|"down", "time": T, "at": D, "bytes": B}
      B bytes from the client (up) or from the server (down) arrived at T and were
      passed on at D
  {"conn": N, "event": "up-end"|"down-end", "time": T, "at": D}  that direction ended
  {"conn": N, "event": "close", "time": T}
Standard library only. Prints "ready" on stdout once it listens.

round_trips() reads such a log back: the round trips each connection waited for.
"""

import argparse
import asyncio
import json
import sys


class Log:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1) if path else None

    def write(self, **entry):
        if self.file:
            self.file.write(json.dumps(entry) + "\n")


class Direction:
    """One way of one connection: each chunk is written out at its own time, in order."""

    def __init__(self, name, conn, reader, writer, hold, not_before, log):
        self.name, self.conn = name, conn
        self.reader, self.writer = reader, writer
        self.hold, self.not_before, self.log = hold, not_before, log
        self.last = 0.0

    def due(self, arrived):
        self.last = max(self.last, max(arrived, self.not_before) + self.hold)
        return self.last

    async def run(self):
        loop = asyncio.get_running_loop()
        pending = asyncio.Queue()

        async def deliver():
            while True:
                at, data = await pending.get()
                wait = at - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    return
                self.writer.write(data)
                await self.writer.drain()

        delivering = asyncio.create_task(deliver())
        try:
            while True:
                data = await self.reader.read(65536)
                arrived = loop.time()
                at = self.due(arrived)
                if not data:
                    self.log.write(conn=self.conn, event=f"{self.name}-end", time=arrived, at=at)
                    pending.put_nowait((at, None))
                    break
                self.log.write(conn=self.conn, event=self.name, time=arrived, at=at, bytes=len(data))
                pending.put_nowait((at, data))
            await delivering
        finally:
            delivering.cancel()


async def relay(client_reader, client_writer, options, counter, log):
    loop = asyncio.get_running_loop()
    opened = loop.time()
    conn = next(counter)
    log.write(conn=conn, event="open", time=opened)
    host, port = options.to
    try:
        server_reader, server_writer = await asyncio.open_connection(host, port)
    except OSError:
        client_writer.close()
        log.write(conn=conn, event="close", time=loop.time())
        return
    half = options.rtt / 2
    up = Direction("up", conn, client_reader, server_writer, half, opened + options.rtt, log)
    down = Direction("down", conn, server_reader, client_writer, half, 0.0, log)
    tasks = [asyncio.create_task(up.run()), asyncio.create_task(down.run())]
    try:
        # A reset or error in one direction ends both.
        done, _ = await asyncio.wait(tasks, return_when=asyncio.FIRST_EXCEPTION)
        for task in done:
            task.exception()
    finally:
        for task in tasks:
            task.cancel()
        for writer in (server_writer, client_writer):
            writer.close()
        log.write(conn=conn, event="close", time=loop.time())


# --- reading the log ---------------------------------------------------------------------------

def round_trips(events, rtt):
    """{conn: [(start, end), ...]}: each round trip a client waited for, as the client saw
    it. The first is the TCP handshake; then each flight of client bytes that an answer
    followed, from its sending (not before the handshake was over) to the answer's first
    bytes reaching the client. A flight that gets no answer (a closing alert) is none."""
    by_conn = {}
    for event in events:
        by_conn.setdefault(event["conn"], []).append(event)
    result = {}
    for conn, items in by_conn.items():
        opened = next((e["time"] for e in items if e["event"] == "open"), None)
        if opened is None:
            continue
        trips = [(opened, opened + rtt)]
        ups = [e for e in items if e["event"] == "up"]
        downs = [e for e in items if e["event"] == "down"]
        flight = None  # (sent, reached the server)
        for up in ups:
            answered_since = any(flight and flight[0] < d["at"] <= up["time"] for d in downs)
            if flight is None or answered_since:
                if flight is not None:
                    trips.extend(_answer(flight, downs))
                flight = (max(up["time"], opened + rtt), up["at"])
        if flight is not None:
            trips.extend(_answer(flight, downs))
        result[conn] = trips
    return result


def _answer(flight, downs):
    """The round trip of one flight: until the first answer that left the server after it."""
    for down in downs:
        if down["time"] >= flight[1]:
            return [(flight[0], down["at"])]
    return []


def in_series(trips, until, slack=0.002):
    """How many of the round trips that were over by until followed one another, none
    overlapping the next: the longest such chain (the rest ran in parallel with it)."""
    count, last_end = 0, float("-inf")
    for start, end in sorted((t for t in trips if t[1] <= until), key=lambda t: t[1]):
        if start >= last_end - slack:
            count, last_end = count + 1, end
    return count


def read_log(path, offset=0):
    """(events, new offset): the log's entries from offset on."""
    with open(path) as f:
        f.seek(offset)
        text = f.read()
    complete = text[:text.rfind("\n") + 1]
    return [json.loads(line) for line in complete.splitlines() if line], offset + len(complete)


# --- running it ---------------------------------------------------------------------------------

def address(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", type=address, required=True)
    parser.add_argument("--to", type=address, required=True)
    parser.add_argument("--rtt-ms", type=float, required=True)
    parser.add_argument("--log")
    options = parser.parse_args()
    options.rtt = options.rtt_ms / 1000
    log = Log(options.log)
    counter = iter(range(1 << 62))
    server = await asyncio.start_server(lambda r, w: relay(r, w, options, counter, log),
                                        *options.listen, reuse_address=True)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
