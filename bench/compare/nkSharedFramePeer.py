"""The Python peer of the shared-frame benchmark rows: takes its turns at the pipe
named on the command line and follows commands on its standard input, one per line:

    attach               attaches to the pipe, the peer side left free for it; prints
                         "attached"
    detach               leaves the pipe to the next peer; prints "detached"
    script TEXT          runs TEXT in the host
    frames N W H         takes N frames of W x H as a loop would, two requests in
                         flight, reading a byte of every page of each; prints
                         "seconds S" (the batch's time) or "seconds error TEXT"
"""

import sys
import time

import nkpipe

PAGE = 4096


def batch(peer, count, width, height):
    start = time.perf_counter()
    for index in range(count):
        with peer.shared_frame(2 if index + 1 < count else 1) as frame:
            if frame.shape != (height, width, 4):
                raise RuntimeError(f"a frame of shape {frame.shape}")
            frame.reshape(-1)[::PAGE].sum()
    return time.perf_counter() - start


def main():
    peer = None
    print("ready", flush=True)
    for line in sys.stdin:
        command, _, rest = line.rstrip("\n").partition(" ")
        if command == "attach":
            peer = nkpipe.Peer(sys.argv[1], timeout=30.0)
            print("attached", flush=True)
        elif command == "detach":
            peer.close()
            peer = None
            print("detached", flush=True)
        elif command == "script":
            peer.run_python(rest)
        elif command == "frames":
            count, width, height = (int(word) for word in rest.split())
            try:
                print(f"seconds {batch(peer, count, width, height)!r}", flush=True)
            except (nkpipe.PipeError, RuntimeError) as error:
                print(f"seconds error {error}", flush=True)
    if peer is not None:
        peer.close()


if __name__ == "__main__":
    main()
