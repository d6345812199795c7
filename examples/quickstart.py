"""A one-minute tour of korvex_core's native core.

1. Extract a sample agent bundle safely and list what was written.
2. Watch a hostile archive being refused before anything is written.
3. Carry curriculum thresholds over a real gRPC call on loopback, as the
   isolation server and the remote-agent client do, and sanitise them.

Run it with ``bash scripts/example``.
"""

import io
import logging
import os
import pathlib
import sys
import tarfile
import tempfile
from concurrent import futures

import grpc

from korvex_core.networking.remote_agent import curriculum
from korvex_core.utils import safetar

HERE = pathlib.Path(__file__).resolve().parent
BUNDLE = HERE / "data" / "agent-bundle.tar.gz"


def show_tree(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = pathlib.Path(dirpath, name)
            print(f"    {path.relative_to(root)}  ({path.stat().st_size} bytes)")


def extract_bundle(workdir):
    destination = workdir / "bundle"
    print(f"1. extract_tar_gz_safely({BUNDLE.name!r}, ..., strip_top_level=True)")
    safetar.extract_tar_gz_safely(str(BUNDLE), str(destination), strip_top_level=True)
    show_tree(destination)


def hostile_archive():
    """An archive whose second member climbs out of the destination."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for name, data in [("plugin/ok.txt", b"fine\n"), ("plugin/../../evil.sh", b"rm -rf ~\n")]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def refuse_hostile(workdir):
    destination = workdir / "hostile"
    print("\n2. a hostile archive, given as bytes")
    try:
        safetar.extract_tar_gz_safely(hostile_archive(), str(destination))
    except ValueError as error:
        print(f"    refused: {error}")
    escaped = (workdir.parent / "evil.sh").exists() or any(workdir.rglob("evil.sh"))
    print(f"    destination created: {destination.exists()}, evil.sh written anywhere: {escaped}")


SERVICE = "korvex.IsolationServer"
METHOD = "filtered_sensor_space"


def serve(thresholds):
    """An isolation server whose response carries the thresholds as trailing metadata."""

    def filtered_sensor_space(request, context):
        pair = curriculum.encode_curriculum_metadata(thresholds)
        if pair is not None:
            context.set_trailing_metadata((pair,))
        return request

    handler = grpc.method_handlers_generic_handler(
        SERVICE, {METHOD: grpc.unary_unary_rpc_method_handler(filtered_sensor_space)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=1))
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    return server, port


def carry_curriculum():
    thresholds = {"scenario_success_rate": 0.8, "scenario_success_window": 50.5, "warmup": 3}
    print(f"\n3. the teacher's thresholds: {thresholds}")
    server, port = serve(thresholds)
    try:
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            call = channel.unary_unary(f"/{SERVICE}/{METHOD}")
            _, rpc = call.with_call(b"observation", timeout=10)
            received = curriculum.decode_curriculum_metadata(rpc.trailing_metadata())
    finally:
        server.stop(None)
    print(f"    the client decoded: {received}")
    kept, issues = curriculum.check_curriculum(received)
    print(f"    check_curriculum issues: {issues}")
    print("    sanitize_curriculum warns and keeps:")
    print(f"    kept: {curriculum.sanitize_curriculum(received)}")


def main():
    logging.basicConfig(stream=sys.stdout, format="    warning: %(message)s")
    with tempfile.TemporaryDirectory() as tmp:
        workdir = pathlib.Path(tmp)
        extract_bundle(workdir)
        refuse_hostile(workdir)
    carry_curriculum()


if __name__ == "__main__":
    main()
