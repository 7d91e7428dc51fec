#!/usr/bin/python3
"""Writes the seed corpus of the http_request fuzz target: one request per
route and answer kind. The first byte of each seed sets the size of the
pieces in which the reader receives the rest."""
import os
import sys

HEAD = ('Host: 127.0.0.1:58440\r\nOrigin: http://localhost:8084\r\n'
        'x-tolvek-helper: 1\r\n')


def request(method, path, body=b'', extra=''):
    head = f'{method} {path} HTTP/1.1\r\n{HEAD}{extra}'
    if body:
        head += f'Content-Length: {len(body)}\r\n'
    return (head + '\r\n').encode() + body


SEEDS = [
    request('POST', '/v1/rpc', b'{"method":"newUuid","args":[]}'),
    request('POST', '/v1/rpc', b'{"method":"heartbeat","args":[12.5,"tok"]}'),
    request('POST', '/v1/rpc', b'[1,2]'),
    request('OPTIONS', '/v1/rpc'),
    request('POST', '/v1/open', b'{"session":"t","row":{},"blobId":"b"}'),
    request('POST', '/v1/capture', b'\xff\xd8\xff\xe0jpeg', 'x-tolvek-session: tok\r\n'),
    request('POST', '/v1/rpc?x=1', b'{}'),
    b'POST /v1/rpc HTTP/1.1\r\nContent-Length: -1\r\n\r\n',
    b'POST /v1/rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n',
    # Nested far deeper than any request may be, yet within one receive.
    request('POST', '/v1/rpc', b'{"method":"heartbeat","args":' + b'[' * 30000 + b']' * 30000 + b'}'),
    request('POST', '/v1/open', b'{"session":"t","blobId":"b","row":' + b'{"a":' * 10000 + b'1' + b'}' * 10000 + b'}'),
]

if __name__ == '__main__':
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, 'corpus', 'http_request')
    os.makedirs(out, exist_ok=True)
    for i, seed in enumerate(SEEDS):
        with open(os.path.join(out, f'seed-{i:03d}'), 'wb') as f:
            f.write(bytes([i * 7 % 64]) + seed)
