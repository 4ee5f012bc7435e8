#!/usr/bin/python3
"""Writes a handful of realistic inputs for each fuzz target into tests/fuzz/corpus/<target>/seed-*.

The corpora hold these seeds plus what the runs found, minimised by scripts/fuzz.sh; run this again
only to put the seeds back (for example after a corpus was emptied)."""
import os
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def ws_frame(opcode: int, payload: bytes, fin: bool = True, mask: bytes = b"\x37\xfa\x21\x3d") -> bytes:
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n <= 0xFFFF:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + mask + masked


def ws_seeds():
    # First byte: the message limit (3 = 1 MiB, as the server uses; 0 = 16 bytes).
    hello = b'{"Cmd":23,"Body":{"Topic":"/group-tasks/Examples"}}'
    yield "text", b"\x03" + ws_frame(1, hello)
    yield "fragmented-with-ping", b"\x03" + ws_frame(1, hello[:10], fin=False) + ws_frame(9, b"hi") + ws_frame(
        0, hello[10:30], fin=False) + ws_frame(0, hello[30:])
    yield "close", b"\x03" + ws_frame(8, struct.pack(">H", 1000) + "bye ✓".encode())
    yield "binary-16bit-length", b"\x03" + ws_frame(2, bytes(range(256)) * 2)
    yield "too-big-for-16", b"\x00" + ws_frame(1, b"x" * 40)
    yield "pong-then-empty-close", b"\x01" + ws_frame(10, b"") + ws_frame(8, b"")


def http_seeds():
    yield "get-params-query", (b"GET /v1/grouptasks/Examples/steps/6f1d%2D42?page=2&x=%41 HTTP/1.1\r\n"
                               b"Host: 127.0.0.1:8080\r\nX-Api-Key: k\r\nAccept: */*\r\n\r\n")
    yield "post-json-keepalive-pipelined", (
        b"POST /v1/notifications HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: 63\r\n\r\n"
        b'{"Type":1,"UserIds":["u1","u2"],"NeededPermission":"","Title":"t"}'[:63] +
        b"DELETE /v1/users/abc HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    yield "put-chunked-form", (b"PUT /v1/machines HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                               b"Content-Type: application/x-www-form-urlencoded\r\n\r\n"
                               b"a\r\nLocation=3\r\n1d\r\n&WhitelistParts=1&WhitelistPar\r\n4\r\nts=2\r\n0\r\n\r\n")
    boundary = b"----WebKitFormBoundary7MA4YWxkTrZu0gW"
    body = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"Title\"\r\n\r\nhello\r\n--" + boundary +
            b"\r\nContent-Disposition: form-data; name=\"Type\"\r\n\r\n2\r\n--" + boundary + b"--\r\n")
    yield "post-multipart", (b"POST /v1/notifications HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=" +
                             boundary + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    xml = b"<?xml version=\"1.0\"?><Doc><StockItemId>12</StockItemId><Type> 1 </Type><Title>T</Title></Doc>"
    yield "post-xml-expect", (b"POST /v1/equipment/documentation HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                              b"Content-Type: text/xml\r\nContent-Length: " + str(len(xml)).encode() + b"\r\n\r\n" + xml)
    yield "websocket-upgrade", (b"GET /ws?auth=00000000-0000-0000-0000-000000000000 HTTP/1.1\r\nHost: a\r\n"
                                b"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    yield "absolute-form-http10", b"GET http://example.test/v1/notifications?UserIds=a&UserIds=b HTTP/1.0\r\n\r\n"
    yield "patch-missing-route", b"PATCH /v1/users/ HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}"


def form_seeds():
    yield "query", b"page=2&Title=a+b%20c&UserIds=1&UserIds=2&Type=3"
    yield "bad-escape", b"a=%4&b=%zz"
    yield "content-type", b'multipart/form-data; boundary="----x y"; charset=utf-8'
    yield "disposition", b'form-data; name="file"; filename="a \\"b\\".png"'
    yield "empty-params", b"text/plain;;a=b;"


def multipart_seeds():
    b = "----WebKitFormBoundary7MA4YWxkTrZu0gW"
    ct = f"multipart/form-data; boundary={b}\n"
    yield "fields-and-file", (ct + f"preamble\r\n--{b}\r\nContent-Disposition: form-data; name=\"Title\"\r\n\r\nhello\r\n"
                              f"--{b}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                              f"Content-Type: image/png\r\n\r\n\x89PNG\r\n--{b}X\r\n--{b}--\r\nepilogue").encode("latin-1")
    yield "quoted-boundary", (f'multipart/form-data; boundary="a b"\n--a b\r\n'
                              f'content-disposition: FORM-DATA; name=Type\r\n\r\n1\r\n--a b \t\r\n'
                              f'Content-Disposition: form-data; name="UserIds"\r\n\r\nx\r\n--a b--').encode()
    yield "truncated", (ct + f"--{b}\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxx\r\n--{b}").encode()


def envelope_seeds():
    yield "subscribe", b'{"Cmd":23,"Body":{"Topic":"/group-tasks/Examples"}}'
    yield "password", b'{"cmd":14,"body":{"UserId":"u","NewPassword":"c2VjcmV0","nested":[{"password":1}]}}'
    yield "float-cmd-null-body", b'{"Cmd":5.0,"Body":null,"Other":[1,2,{"a":"\\u00e9"}]}'
    yield "duplicate", b'{"Cmd":1,"CMD":2}'
    yield "deep", b'{"Cmd":1,"Body":{"a":' + b"[" * 70 + b"]" * 70 + b"}}"


def env_seeds():
    yield "example", (b"# OpsDesk settings\nDEBUG=true\nexport HOST=127.0.0.1\r\nPORT = 8080 # comment\n"
                      b"MARIADB_PASSWORD=\"p#ss \\\"q\\\"\\n\" trailing\nFOLDER_PUBLIC_STATIC='./public/ x'\n"
                      b"BAD-KEY=1\n1X=2\nDEBUG=false\nEMPTY=\nNUL=\"a\\0\"\n")
    yield "bom-unterminated", b"\xef\xbb\xbfA=\"open\nB='x\nC=#x\nD=a#b\n"


def xml_seeds():
    yield "record", (b"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Request><Text>a &amp; b</Text><Small> 7 </Small>"
                     b"<Number>-12</Number><Flag>true</Flag><Names>x</Names><Names>y</Names>"
                     b"<numbers>1</numbers><Raw>{\"a\":1}</Raw><Location>3</Location></Request>")
    yield "cdata-comment", b"<r><Text><![CDATA[<b>]]>tail<!-- c --></Text><WhitelistParts>1</WhitelistParts></r>"
    yield "doctype", b"<!DOCTYPE r [<!ENTITY e \"boom\">]><r><Text>&e;</Text></r>"
    yield "bad", b"<r><Small>300</Small><Flag>maybe</Flag></r"


SEEDS = {
    "ws_frame": ws_seeds,
    "http_request": http_seeds,
    "form": form_seeds,
    "multipart": multipart_seeds,
    "envelope": envelope_seeds,
    "env_file": env_seeds,
    "xml_body": xml_seeds,
}


def main():
    for target, make in SEEDS.items():
        folder = ROOT / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in make():
            (folder / f"seed-{name}").write_bytes(data)


if __name__ == "__main__":
    main()
