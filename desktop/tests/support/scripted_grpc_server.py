"""A TLS HTTP/2 server that answers gRPC requests from a script, for the
client layer's tests: it sends what a well-behaved agent never would.

The answer is chosen by the method name (the last part of the path); the
request's first field (a string, field 1) may carry hexadecimal bytes that
some answers send back as the answer message. Every accepted connection and
every request's headers are written to the record file as JSON lines.

usage: scripted_grpc_server.py CERT_PEM KEY_PEM PORT_FILE RECORD_FILE ALPN
  ALPN: a comma-separated list the server may select ("h2,grpc-exp"), or
  "none" to select nothing.
The port is written to PORT_FILE once the server listens.
"""
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events

LIMIT = 33554432


def frame(message, flag=0):
    return bytes([flag]) + struct.pack(">I", len(message)) + message


def first_string_field(body):
    """Field 1 (length-delimited) of the request message, or b""."""
    if len(body) < 5:
        return b""
    message = body[5:]
    if not message or message[0] != 0x0A:
        return b""
    length, shift, i = 0, 0, 1
    while i < len(message):
        b = message[i]
        length |= (b & 0x7F) << shift
        i += 1
        if b < 0x80:
            break
        shift += 7
    return message[i:i + length]


def string_field(number, text):
    data = text if isinstance(text, bytes) else text.encode()
    out = bytes([(number << 3) | 2])
    n = len(data)
    while n >= 0x80:
        out += bytes([(n & 0x7F) | 0x80])
        n >>= 7
    return out + bytes([n]) + data


def big_reply(total):
    """A LocalReply whose encoding is exactly `total` bytes."""
    # key (1) + 4-byte length varint + text
    return string_field(1, b"a" * (total - 5))


GRPC_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]


class Connection:
    def __init__(self, sock, record):
        self.sock = sock
        self.record = record
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
        self.bodies = {}
        self.headers = {}
        self.lock = threading.Lock()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def send_data(self, stream, data, end=False):
        # Respects flow control: waits for window updates on large answers.
        while data:
            window = self.conn.local_flow_control_window(stream)
            chunk = min(len(data), window, self.conn.max_outbound_frame_size)
            if chunk <= 0:
                self.pump_once()
                continue
            self.conn.send_data(stream, data[:chunk])
            data = data[chunk:]
            self.flush()
        if end:
            self.conn.end_stream(stream)
            self.flush()

    def pump_once(self):
        incoming = self.sock.recv(65536)
        if not incoming:
            raise ConnectionError("closed")
        for event in self.conn.receive_data(incoming):
            self.handle(event)
        self.flush()

    def trailers(self, stream, status=0, message=None):
        fields = [("grpc-status", str(status))]
        if message is not None:
            fields.append(("grpc-message", message))
        self.conn.send_headers(stream, fields, end_stream=True)
        self.flush()

    def answer(self, stream):
        headers = self.headers[stream]
        body = self.bodies.get(stream, b"")
        path = headers.get(":path", "")
        method = path.rsplit("/", 1)[-1]
        carried = bytes.fromhex(first_string_field(body).decode() or "")
        c = self.conn
        if method == "TrailersOnly":
            c.send_headers(stream, GRPC_HEADERS + [("grpc-status", "5"), ("grpc-message", "no such folder")],
                           end_stream=True)
            self.flush()
        elif method.startswith("NoStatus"):
            code = method[len("NoStatus"):]
            c.send_headers(stream, [(":status", code), ("content-type", "application/grpc")])
            self.send_data(stream, frame(carried), end=True)
        elif method in ("Compressed1", "Compressed2"):
            c.send_headers(stream, GRPC_HEADERS)
            self.send_data(stream, frame(carried, flag=int(method[-1])))
            self.trailers(stream)
        elif method == "EndsInsideMessage":
            c.send_headers(stream, GRPC_HEADERS)
            self.send_data(stream, frame(b"\x0a\x05hello")[:-2])
            self.trailers(stream)
        elif method == "NoMessage":
            c.send_headers(stream, GRPC_HEADERS)
            self.trailers(stream)
        elif method == "AtLimit":
            c.send_headers(stream, GRPC_HEADERS)
            self.send_data(stream, frame(big_reply(LIMIT)))
            self.trailers(stream)
        elif method == "OverLimit":
            c.send_headers(stream, GRPC_HEADERS)
            self.send_data(stream, frame(big_reply(LIMIT + 1)))
            self.trailers(stream)
        elif method == "Answer":
            c.send_headers(stream, GRPC_HEADERS)
            self.send_data(stream, frame(carried))
            self.trailers(stream)
        elif method == "AnswerThenFail":
            c.send_headers(stream, GRPC_HEADERS)
            self.send_data(stream, frame(carried))
            self.trailers(stream, 9, "folder went away")
        elif method == "TwoAnswers":
            c.send_headers(stream, GRPC_HEADERS)
            self.send_data(stream, frame(carried) + frame(b"\x0a\x03two"))
            self.trailers(stream)
        elif method == "CutMidAnswer":
            c.send_headers(stream, GRPC_HEADERS)
            self.send_data(stream, frame(carried + carried)[:-3])
            time.sleep(0.2)
            self.sock.shutdown(socket.SHUT_RDWR)
            raise ConnectionError("cut on purpose")
        elif method == "Silent":
            pass  # never answers
        elif method == "PullFile":
            # One chunk, then silence: the wait for the next one runs out.
            c.send_headers(stream, GRPC_HEADERS)
            self.send_data(stream, frame(carried))
        else:
            c.send_headers(stream, GRPC_HEADERS + [("grpc-status", "12"), ("grpc-message", "unknown case")],
                           end_stream=True)
            self.flush()

    def handle(self, event):
        if isinstance(event, h2.events.RequestReceived):
            self.headers[event.stream_id] = {k.decode() if isinstance(k, bytes) else k:
                                             v.decode() if isinstance(v, bytes) else v for k, v in event.headers}
            self.write_record({"event": "request", "headers": self.headers[event.stream_id]})
        elif isinstance(event, h2.events.DataReceived):
            self.bodies[event.stream_id] = self.bodies.get(event.stream_id, b"") + event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            self.answer(event.stream_id)

    def write_record(self, entry):
        with open(self.record, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def serve(self):
        self.conn.initiate_connection()
        self.flush()
        try:
            while True:
                self.pump_once()
        except (ConnectionError, OSError, ssl.SSLError):
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass


def main(argv):
    cert, key, port_file, record, alpn = argv[1:6]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    if alpn != "none":
        # The server picks from what the client offers; with no name in
        # common it selects nothing (an "http/1.1"-only server).
        context.set_alpn_protocols(alpn.split(","))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        raw, _ = listener.accept()
        with open(record, "a") as f:
            f.write(json.dumps({"event": "connect"}) + "\n")
        try:
            tls = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as error:
            with open(record, "a") as f:
                f.write(json.dumps({"event": "handshake failed", "reason": str(error)}) + "\n")
            raw.close()
            continue
        with open(record, "a") as f:
            f.write(json.dumps({"event": "handshake", "alpn": tls.selected_alpn_protocol()}) + "\n")
        threading.Thread(target=Connection(tls, record).serve, daemon=True).start()


if __name__ == "__main__":
    main(sys.argv)
