"""What a /ws peer may make the server hold: nothing for a connection without session (dropped 5 s after
its 4001 whatever it sends), 1 MiB per inbound message, a time for an unfinished message, and one cap
on the bytes that unfinished messages of all connections hold (lowered by test settings here)."""

import time

from helpers import db_session, db_user
from ws_raw import RawWs, frame, frame_header

LIMIT = 1048576


def command(topic, size):
    """A subscribe command of exactly `size` bytes (padded with a key the hub ignores)."""
    head, tail = '{"Cmd":23,"Body":{"topic":"' + topic + '"},"pad":"', '"}'
    text = head + "x" * (size - len(head) - len(tail)) + tail
    assert len(text) == size
    return text.encode()


def subscribed(server, topic, timeout=10):
    return server.wait_log(f" to topic {topic}", timeout=timeout)


def subscriptions(server):
    return [line["message"] for line in server.console_lines()
            if line.get("message", "").startswith("Subscribing session")]


def started(start_server, fresh_db, **settings):
    """The server (with these environment settings) and a login session's token."""
    server = start_server(db=fresh_db, env=settings)
    return server, db_session(fresh_db, db_user(fresh_db, "alice", "pw-123456", "no-such-role"))


def test_unknown_session_keeps_nothing_and_is_dropped_5s_after_its_4001(start_server, fresh_db):
    server = start_server(db=fresh_db)
    ws = RawWs(server.port, "u" * 36)
    assert ws.close_code() == 4001
    closed_at = time.monotonic()
    # It never answers the close frame and keeps sending: commands, a fragmented message over the limit,
    # pings, another close-less message. None of it is kept or handed on.
    noise = (frame(0x1, command("/stranger", 200)) + frame(0x9, b"ping") + frame(0x1, b"x" * 4096, fin=False)
             + frame_header(0x0, 2 * LIMIT, fin=False) + b"y" * (2 * LIMIT) + frame(0x0, b"}"))
    ws.sock.settimeout(5)
    dropped_at = None
    while time.monotonic() - closed_at < 15:
        try:
            ws.send(noise)
        except (BrokenPipeError, ConnectionResetError):
            dropped_at = time.monotonic()
            break
    ws.close()
    assert dropped_at is not None, "still connected 15 s after the close frame"
    assert 4.5 <= dropped_at - closed_at <= 8, dropped_at - closed_at
    assert subscriptions(server) == []
    assert not [line for line in server.console_lines() if "Ignoring command" in line.get("message", "")]


def test_a_message_may_have_1_MiB_all_fragments_together(start_server, fresh_db):
    server, token = started(start_server, fresh_db)
    ws = RawWs(server.port, token)
    # Exactly the limit, in one frame and in fragments with a ping between them: handed on.
    ws.send(frame(0x1, command("/exact", LIMIT)))
    subscribed(server, "/exact")
    whole = command("/fragments", LIMIT)
    ws.send(frame(0x1, whole[:1000], fin=False) + frame(0x9, b"between") + frame(0x0, whole[1000:-1], fin=False)
            + frame(0x0, whole[-1:]))
    subscribed(server, "/fragments")
    ws.sync()
    ws.close()

    over_cases = {
        "one frame of one byte more": frame(0x1, command("/over", LIMIT + 1)),
        # The fragment that passes the limit is refused from its header; its byte is never sent.
        "fragments, the last one's header": frame(0x1, command("/over", LIMIT), fin=False) + frame_header(0x0, 1),
    }
    for what, data in over_cases.items():
        ws = RawWs(server.port, token)
        ws.send(data)
        assert ws.close_code() == 1009, what
        assert ws.closed_by_peer(), what
        ws.close()
    assert [m.rsplit(" ", 1)[1] for m in subscriptions(server)] == ["/exact", "/fragments"]


def test_unfinished_message_is_closed_with_1008_after_its_time(start_server, fresh_db):
    server, token = started(start_server, fresh_db, OPSDESK_TEST_WS_MESSAGE_SECONDS="2")
    fragment, partial, steady = (RawWs(server.port, token) for _ in range(3))
    began = time.monotonic()
    fragment.send(frame(0x1, b'{"Cmd":23,', fin=False))
    partial.send(frame_header(0x1, 1000) + b'{"Cmd":23,')
    # Its fragments take 1.2 s in all: within the time.
    whole = command("/steady", 3000)
    for i, piece in enumerate((whole[:1000], whole[1000:2000], whole[2000:])):
        steady.send(frame(0x1 if i == 0 else 0x0, piece, fin=i == 2))
        if i < 2:
            time.sleep(0.6)
    subscribed(server, "/steady")
    for ws in (fragment, partial):
        assert ws.close_code() == 1008
        assert ws.closed_by_peer()
        ws.close()
    assert time.monotonic() - began >= 1.9
    steady.sync()
    steady.close()


def test_held_bytes_cap_closes_only_the_socket_that_would_pass_it(start_server, fresh_db):
    server, token = started(start_server, fresh_db, OPSDESK_TEST_WS_HELD_BYTES="350000")
    messages = [command(f"/cap/{i}", 100010) for i in range(5)]
    holders = []
    for text in messages[:3]:
        ws = RawWs(server.port, token)
        ws.send(frame(0x1, text[:100000], fin=False))
        ws.sync()
        holders.append(ws)
    # 300,000 held: another 100,000 would pass the cap.
    over = RawWs(server.port, token)
    over.send(frame(0x1, messages[3][:100000], fin=False))
    assert over.close_code() == 1008
    assert over.closed_by_peer()
    over.close()
    # The others are not affected, and finishing their messages gives the bytes back.
    for i, ws in enumerate(holders):
        ws.send(frame(0x0, messages[i][100000:]))
        subscribed(server, f"/cap/{i}")
    late = RawWs(server.port, token)
    late.send(frame(0x1, messages[4][:100000], fin=False))
    late.sync()
    late.send(frame(0x0, messages[4][100000:]))
    subscribed(server, "/cap/4")
    for ws in (*holders, late):
        ws.sync()
        ws.close()
    assert sorted(m.rsplit(" ", 1)[1] for m in subscriptions(server)) == [f"/cap/{i}" for i in (0, 1, 2, 4)]
