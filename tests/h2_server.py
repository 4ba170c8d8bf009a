#!/usr/bin/env python3
"""A small Cloud-iQ API over HTTP/2 and TLS, for the tests of parallel requests.

Usage: h2_server.py CERT_FILE KEY_FILE

Listens on 127.0.0.1 on a port the system picks, prints the port on standard
output, and speaks only HTTP/2 (ALPN "h2"). It answers the token request,
the organization listing, the customer tenant listing and each customer's
subscription listing from a fixed data set; a subscription listing is
answered after a short delay so that parallel requests overlap.

GET /abort-once?streams=N makes the server drop, at once and without a
word, the first connection that has N API requests open.

GET /stats answers {"connections": C, "most_streams": S} about the API
requests since the previous /stats: the connections that carried them and
the most of them open at once. GET /quit stops the server, as does a minute
without requests.
"""

import asyncio
import json
import ssl
import sys
from urllib.parse import parse_qs, urlsplit

import h2.config
import h2.connection
import h2.events
import h2.exceptions

TOKEN = "test-token"
ORGANIZATION = {"Id": 1, "Name": "H2 Partner"}
CUSTOMERS = [{"Id": 101 + n, "Name": f"H2 Customer {n + 1}", "Domain": f"c{n + 1}.example"} for n in range(6)]
LISTING_DELAY = 0.05
IDLE_LIMIT = 60.0


def subscriptions_of(customer_id):
    return [
        {
            "Id": customer_id * 10 + n,
            "Name": f"Plan {n + 1}",
            "Quantity": n + 1,
            "Status": 1,
            "EndDate": f"2025-06-{(customer_id + 5 * n) % 28 + 1:02d}T00:00:00Z",
            "CustomerTenant": {"Id": customer_id},
        }
        for n in range(3)
    ]


def collection(items):
    return {"Items": items, "TotalHits": len(items)}


class Stats:
    def __init__(self):
        self.connections = 0
        self.open_streams = 0
        self.most_streams = 0
        self.last_request = 0.0
        self.abort_at = 0

    def take(self):
        taken = {"connections": self.connections, "most_streams": self.most_streams}
        self.connections = 0
        self.most_streams = self.open_streams
        return taken


async def route(method, target):
    """Returns the status and JSON body that answer one API request."""
    url = urlsplit(target)
    query = parse_qs(url.query)
    page = int(query.get("Page", ["1"])[0])
    if method == "POST" and url.path == "/api/v1/connect/token":
        return 200, {"access_token": TOKEN, "token_type": "Bearer", "expires_in": 3600}
    if method != "GET":
        return 405, {"Message": "The requested resource does not support this method."}
    if url.path == "/api/v1/organizations/":
        return 200, collection([ORGANIZATION])
    if url.path == "/api/v1/customertenants/":
        return 200, {"Items": CUSTOMERS if page == 1 else [], "TotalHits": len(CUSTOMERS)}
    if url.path == "/api/v1/subscriptions/":
        await asyncio.sleep(LISTING_DELAY)
        customer = int(query.get("CustomerTenantId", ["0"])[0])
        items = subscriptions_of(customer) if page == 1 else []
        return 200, {"Items": items, "TotalHits": len(subscriptions_of(customer))}
    return 404, {"Message": "No HTTP resource was found that matches the request URI."}


class Connection(asyncio.Protocol):
    def __init__(self, stats, quit_requested):
        self.stats = stats
        self.quit_requested = quit_requested
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.transport = None
        self.counted = False
        self.requests = {}
        self.unsent = {}

    def connection_made(self, transport):
        self.transport = transport
        tls = transport.get_extra_info("ssl_object")
        if tls is None or tls.selected_alpn_protocol() != "h2":
            transport.close()
            return
        self.h2.initiate_connection()
        self.flush()

    def data_received(self, data):
        try:
            events = self.h2.receive_data(data)
        except h2.exceptions.ProtocolError:
            self.flush()
            self.transport.close()
            return
        for event in events:
            if isinstance(event, h2.events.RequestReceived):
                self.requests[event.stream_id] = dict(event.headers)
            elif isinstance(event, h2.events.DataReceived):
                self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                headers = self.requests.pop(event.stream_id, {})
                asyncio.ensure_future(self.answer(event.stream_id, headers))
            elif isinstance(event, h2.events.WindowUpdated):
                self.send_unsent()
            elif isinstance(event, h2.events.StreamReset):
                self.unsent.pop(event.stream_id, None)
        self.flush()

    async def answer(self, stream_id, headers):
        method = headers.get(":method", "")
        target = headers.get(":path", "")
        path = urlsplit(target).path
        if path == "/stats":
            self.respond(stream_id, 200, self.stats.take())
            return
        if path == "/abort-once":
            self.stats.abort_at = int(parse_qs(urlsplit(target).query).get("streams", ["0"])[0])
            self.respond(stream_id, 200, {})
            return
        if path == "/quit":
            self.respond(stream_id, 200, {})
            self.quit_requested.set()
            return
        stats = self.stats
        stats.last_request = asyncio.get_running_loop().time()
        if not self.counted:
            self.counted = True
            stats.connections += 1
        stats.open_streams += 1
        stats.most_streams = max(stats.most_streams, stats.open_streams)
        if stats.abort_at and stats.open_streams >= stats.abort_at:
            stats.abort_at = 0
            stats.open_streams -= 1
            self.transport.abort()
            return
        try:
            status, body = await route(method, target)
            self.respond(stream_id, status, body)
        finally:
            stats.open_streams -= 1

    def respond(self, stream_id, status, body):
        data = json.dumps(body).encode()
        try:
            self.h2.send_headers(
                stream_id,
                [(":status", str(status)), ("content-type", "application/json"), ("content-length", str(len(data)))],
            )
        except h2.exceptions.H2Error:
            return
        self.unsent[stream_id] = data
        self.send_unsent()
        self.flush()

    def send_unsent(self):
        for stream_id, data in list(self.unsent.items()):
            try:
                while data:
                    size = min(len(data), self.h2.local_flow_control_window(stream_id), self.h2.max_outbound_frame_size)
                    if size <= 0:
                        break
                    self.h2.send_data(stream_id, data[:size])
                    data = data[size:]
                if data:
                    self.unsent[stream_id] = data
                else:
                    del self.unsent[stream_id]
                    self.h2.end_stream(stream_id)
            except h2.exceptions.H2Error:
                self.unsent.pop(stream_id, None)

    def flush(self):
        data = self.h2.data_to_send()
        if data and not self.transport.is_closing():
            self.transport.write(data)


async def serve(cert_file, key_file):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    context.set_alpn_protocols(["h2"])
    loop = asyncio.get_running_loop()
    stats = Stats()
    stats.last_request = loop.time()
    quit_requested = asyncio.Event()
    server = await loop.create_server(lambda: Connection(stats, quit_requested), "127.0.0.1", 0, ssl=context)
    print(server.sockets[0].getsockname()[1], flush=True)
    while not quit_requested.is_set() and loop.time() - stats.last_request < IDLE_LIMIT:
        try:
            await asyncio.wait_for(quit_requested.wait(), timeout=1.0)
        except asyncio.TimeoutError:
            pass
    server.close()
    # Lets the answer to /quit go out before the connections are dropped.
    await asyncio.sleep(0.05)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: h2_server.py CERT_FILE KEY_FILE")
    asyncio.run(serve(sys.argv[1], sys.argv[2]))
