"""The thresholds travel as trailing metadata of a real gRPC call.

A server on the loopback interface stands for the isolation server's
filtered_sensor_space (a generic unary handler, bytes in and bytes out) and
attaches what the test gives it to the call's trailing metadata; real
clients, synchronous and asyncio, read it back.
"""

import asyncio
import json
import sys
from concurrent import futures

import grpc
import grpc.aio
import pytest

from korvex_core.networking.remote_agent import curriculum

SERVICE = "korvex.remote_agent.IsolationServer"
METHOD = "FilteredSensorSpace"
PATH = f"/{SERVICE}/{METHOD}"
CURRICULUM = {"scenario_success_rate": 0.75, "scenario_success_window": 40}
LIMIT = 4096  # the longest value the codec sends, in bytes
OVERSIZED_FORMAT = "[RemoteAgent] Ignoring oversized compute_scenario_advancement(): %d bytes, limit %d"
UNREADABLE_FORMAT = "[RemoteAgent] Ignoring unreadable curriculum metadata %r: %s"


class RecordingLogger:
    def __init__(self):
        self.calls = []

    def warning(self, *args):
        self.calls.append(args)


class IsolationServer:
    """A running server whose next responses carry `trailing` as trailing metadata."""

    def __init__(self):
        self.trailing = ()
        self.teacher = None  # when set, encoded in the handler, as the isolation server does
        self.requests = []
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        handler = grpc.unary_unary_rpc_method_handler(
            self.filtered_sensor_space, request_deserializer=None, response_serializer=None
        )
        self.server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, {METHOD: handler}),))
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        assert self.port
        self.server.start()

    @property
    def target(self):
        return f"127.0.0.1:{self.port}"

    def filtered_sensor_space(self, request, context):
        self.requests.append(request)
        trailing = tuple(self.trailing)
        if self.teacher is not None:
            pair = curriculum.encode_curriculum_metadata(self.teacher)
            if pair is not None:
                trailing += (pair,)
        context.set_trailing_metadata(trailing)
        return b"sensor-space:" + request

    def stop(self):
        self.server.stop(grace=None).wait(timeout=10)


@pytest.fixture
def server():
    running = IsolationServer()
    try:
        yield running
    finally:
        running.stop()


@pytest.fixture
def recording(monkeypatch):
    logger = RecordingLogger()
    monkeypatch.setattr(curriculum, "logger", logger)
    return logger


def call_sync(target):
    with grpc.insecure_channel(target) as channel:
        method = channel.unary_unary(PATH, request_serializer=None, response_deserializer=None)
        response, call = method.with_call(b"obs", timeout=10)
        assert response == b"sensor-space:obs"
        return call.trailing_metadata()


def call_aio(target):
    async def run():
        async with grpc.aio.insecure_channel(target) as channel:
            method = channel.unary_unary(PATH, request_serializer=None, response_deserializer=None)
            call = method(b"obs", timeout=10)
            assert await call == b"sensor-space:obs"
            metadata = await call.trailing_metadata()
            assert isinstance(metadata, grpc.aio.Metadata)
            return metadata

    return asyncio.run(run())


CLIENTS = pytest.mark.parametrize("call", [call_sync, call_aio], ids=["sync", "aio"])


@CLIENTS
def test_thresholds_round_trip(server, recording, call):
    server.trailing = [curriculum.encode_curriculum_metadata(CURRICULUM)]
    metadata = call(server.target)
    decoded = curriculum.decode_curriculum_metadata(metadata)
    assert decoded == CURRICULUM
    assert curriculum.sanitize_curriculum(decoded) == CURRICULUM
    assert recording.calls == []
    assert server.requests == [b"obs"]


@CLIENTS
def test_old_server_sends_nothing(server, recording, call):
    assert curriculum.decode_curriculum_metadata(call(server.target)) == {}
    assert recording.calls == []


# 4,000 bytes, well within gRPC's metadata budget, nested deeper than
# json.loads reads up to 3.12.  From 3.13 on it reads deeper than any value
# gRPC metadata can carry; the unit tests cover those interpreters.
TOO_DEEP = pytest.param(
    "[" * 2000 + "]" * 2000,
    RecursionError,
    marks=pytest.mark.skipif(sys.version_info >= (3, 13), reason="json.loads reads this deep here"),
    id="too-deep",
)


@CLIENTS
@pytest.mark.parametrize("sent, error", [pytest.param("{not json", json.JSONDecodeError, id="not-json"), TOO_DEEP])
def test_unreadable_value_gives_empty_dict_and_one_warning(server, recording, call, sent, error):
    server.trailing = [(curriculum.CURRICULUM_METADATA_KEY, sent)]
    assert curriculum.decode_curriculum_metadata(call(server.target)) == {}
    [(fmt, value, exc)] = recording.calls
    assert fmt == UNREADABLE_FORMAT
    assert value == sent and type(exc) is error


def teacher_of_size(size):
    """Thresholds with one more key (reported, not fatal), encoded in exactly `size` bytes."""
    base = len(json.dumps(dict(CURRICULUM, note="")))
    thresholds = dict(CURRICULUM, note="x" * (size - base))
    assert len(json.dumps(thresholds)) == size
    return thresholds


@CLIENTS
@pytest.mark.parametrize("size", [LIMIT, LIMIT + 1], ids=["at-limit", "one-over"])
def test_value_size_is_bounded_and_the_call_succeeds(server, recording, call, size):
    server.teacher = teacher_of_size(size)
    server.trailing = [("x-trace-id", "abc123")]
    metadata = call(server.target)  # the response arrives either way
    assert ("x-trace-id", "abc123") in list(metadata)
    received = curriculum.decode_curriculum_metadata(metadata)
    if size <= LIMIT:
        assert received == server.teacher and recording.calls == []
        assert curriculum.sanitize_curriculum(received) == CURRICULUM
    else:
        assert received == {} and recording.calls == [(OVERSIZED_FORMAT, size, LIMIT)]


@CLIENTS
def test_other_trailing_entries_do_not_disturb(server, recording, call):
    server.trailing = [
        ("x-trace-id", "abc123"),
        ("x-payload-bin", b"\x00\xff"),
        curriculum.encode_curriculum_metadata(CURRICULUM),
        ("x-after", "later"),
    ]
    metadata = call(server.target)
    assert ("x-trace-id", "abc123") in list(metadata)
    assert curriculum.decode_curriculum_metadata(metadata) == CURRICULUM
    assert recording.calls == []


def test_nothing_attached_when_there_is_nothing_to_send(server, recording):
    encoded = curriculum.encode_curriculum_metadata({})
    assert encoded is None
    server.trailing = [encoded] if encoded else []
    assert curriculum.decode_curriculum_metadata(call_sync(server.target)) == {}
