"""Jobs over a Dask cluster of worker processes, each with a host of its own."""

import logging
import os
import pathlib
import re
import signal
import subprocess
import sys
import types

import distributed
import numpy
import nkpipe
import pytest
from conftest import frame_pattern, host_executable, host_script, unique_base
from nkpipe import fleet


def shared_objects_named(base):
    """The entries in /dev/shm of the pipes whose names start with `base`."""
    return [entry for entry in os.listdir("/dev/shm") if entry.startswith(base)]


def process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def assert_no_host_left(pids, base):
    assert pids and all(pid is not None for pid in pids)
    assert [pid for pid in pids if process_exists(pid)] == []
    assert shared_objects_named(base) == []


# A job's own failures, with the times its script runs: each fails its job at
# once and leaves the host serving.
OWN_FAILURES = [
    pytest.param(fleet.Job("1 / 0\n", size=(2, 2)), nkpipe.ScriptError, "ZeroDivisionError", 1, id="script raises"),
    pytest.param(fleet.Job("x = 1\0\n"), nkpipe.RequestFailed, "holds a NUL byte", 0, id="script refused"),
    pytest.param(
        fleet.Job("x = 1\n", size=(23171, 23170)),
        nkpipe.RequestFailed,
        "size is beyond what a frame can hold",
        1,
        id="frame too large",
    ),
]


@pytest.mark.parametrize(
    "error, hosts",
    [
        (nkpipe.ScriptError("raised"), False),
        (nkpipe.RequestFailed("refused"), False),
        (nkpipe.BadArgument("asked wrongly"), False),
        (nkpipe.NotOffered("no shared frames"), False),
        (ValueError("a frame of another size"), False),
        (nkpipe.HostGone("died"), True),
        (nkpipe.Timeout("stopped answering"), True),
        (nkpipe.BadReply("broke the protocol"), True),
    ],
    ids=lambda value: type(value).__name__ if isinstance(value, BaseException) else None,
)
def test_only_the_hosts_own_failures_are_retried_on_a_new_host(error, hosts):
    assert fleet.host_failed(error) is hosts


def counted(job, runs):
    """The job with a first line that notes each run of its script in the file `runs`."""
    script = f"open({str(runs)!r}, 'a').write('run\\n')\n" + job.script
    return fleet.Job(script, frames=job.frames, size=job.size)


def runs_noted(runs):
    return len(runs.read_text().splitlines()) if runs.exists() else 0


@pytest.mark.parametrize(
    "fields, error, message",
    [
        ({"frames": 0}, ValueError, "Job.frames must be a whole number of at least 1, not 0"),
        ({"frames": -3}, ValueError, "Job.frames .* not -3"),
        ({"frames": 2.0}, ValueError, "Job.frames .* not 2.0"),
        ({"frames": True}, ValueError, "Job.frames .* not True"),
        ({"size": (0, 0)}, ValueError, r"Job.size must be \(width, height\), whole numbers above 0, or None; not \(0, 0\)"),
        ({"size": (640, -480)}, ValueError, "Job.size .* not \\(640, -480\\)"),
        ({"size": (640,)}, ValueError, "Job.size"),
        ({"size": (640.0, 480)}, ValueError, "Job.size"),
        ({"size": "640x480"}, ValueError, "Job.size"),
        ({"name": "a/b"}, ValueError, "Job.name 'a/b' is not fit for a file name"),
        ({"name": ".."}, ValueError, "Job.name '..'"),
        ({"name": "-rf"}, ValueError, "Job.name '-rf'"),
        ({"name": "shot 1"}, ValueError, "Job.name 'shot 1'"),
        ({"name": "x" * 201}, ValueError, "Job.name 'x{201}'"),
        ({"name": 7}, TypeError, "Job.name must be a str, not int"),
        ({"script": b"x = 1"}, TypeError, "Job.script must be a str, not bytes"),
    ],
)
def test_job_that_cannot_be_rendered_is_refused_naming_its_field(fields, error, message):
    with pytest.raises(error, match=message):
        fleet.Job(**{"script": "x = 1", **fields})


def test_job_takes_the_edges_of_each_field_and_a_size_as_any_pair():
    job = fleet.Job("", frames=1, size=[1, numpy.int64(1)], name="Shot_01.b-" + "x" * 190)
    assert job.size == (1, 1) and all(type(side) is int for side in job.size)
    assert fleet.Job("", frames=numpy.int32(2)).frames == 2


@pytest.mark.parametrize(
    "names, message",
    [
        (["a", "b", "a"], "Job.name 'a' names jobs 0 and 2"),
        (["", "job0000"], "Job.name 'job0000' names jobs 0 and 1"),
    ],
)
def test_jobs_whose_files_would_share_a_name_are_refused_before_any_is_submitted(names, message):
    jobs = [fleet.Job("x = 1", name=name) for name in names]
    # A client that can submit nothing: the refusal must come first.
    with pytest.raises(ValueError, match=message):
        fleet.render_jobs(object(), jobs)


class Cluster:
    """A LocalCluster of worker processes (3 by default) with one host each, and a client of it."""

    def __init__(self, base, workers=3):
        self.base = base
        self.cluster = distributed.LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
        )
        self.client = distributed.Client(self.cluster)
        # Every host that ran, as the workers told it before the cluster closed.
        self.seen_pids = set()
        try:
            self.client.register_worker_plugin(fleet.HostPlugin([host_executable(), "--name", base], pipe_base=base))
        except BaseException:
            self.client.close()
            self.cluster.close()
            raise

    def host_pids(self):
        pids = fleet.host_pids(self.client)
        self.seen_pids.update(pids.values())
        return pids

    def close(self):
        self.host_pids()
        self.client.close()
        self.cluster.close()


@pytest.fixture
def cluster(request):
    """A cluster for one test; once it is closed, no host and no pipe object may be left."""
    started = Cluster(unique_base(request))
    yield started
    started.close()
    assert_no_host_left(started.seen_pids, started.base)


def varied_jobs(count):
    """Jobs of different scripts, sizes and frame counts, with each job's frame phases."""
    sizes = [(37, 23), (1, 1), (640, 480), (1920, 1080), (256, 3)]
    jobs, phases = [], []
    for index in range(count):
        phase, frames, running = 97 * index, 1 + index % 4, index % 3 == 0
        lines = [f"nkhost.set_frame_phase({phase})", "nkhost.start_controller()" if running else "nkhost.stop_controller()"]
        size = sizes[index % len(sizes)]
        if index % 10 == 9:
            # A job that sets the size in its own script, and leaves render_jobs none to set.
            lines.append("nkhost.set_frame_size(50, 20)")
            size = None
        jobs.append(fleet.Job(host_script(*lines), frames=frames, size=size, name=f"varied{index}"))
        phases.append([phase + step if running else phase for step in range(frames)])
    return jobs, phases


def assert_frames_match(frames, job, phases):
    width, height = job.size or (50, 20)
    assert len(frames) == job.frames
    for frame, phase in zip(frames, phases):
        assert frame.shape == (height, width, 4) and frame.dtype == numpy.uint8
        numpy.testing.assert_array_equal(frame, frame_pattern(width, height, phase))


def test_thirty_jobs_give_exact_frames_and_each_jobs_own_metadata(cluster):
    hosts = cluster.host_pids()
    jobs, phases = varied_jobs(30)
    results = cluster.client.gather(fleet.render_jobs(cluster.client, jobs))

    assert [result.job for result in results] == jobs
    for result, job, job_phases in zip(results, jobs, phases):
        assert_frames_match(result.frames, job, job_phases)
        assert result.files is None
        assert hosts[result.worker] == result.host_pid and result.host_start == 1
        assert result.started <= result.finished
        assert result.script_seconds >= 0 and result.frame_seconds >= 0
    # Each host counts its frames once over all the jobs it served, in the order it served them.
    for pid in set(hosts.values()):
        served = sorted((result for result in results if result.host_pid == pid), key=lambda result: result.started)
        numbers = [number for result in served for number in result.frame_numbers]
        assert numbers == list(range(len(numbers)))
    assert sum(len(result.frame_numbers) for result in results) == sum(job.frames for job in jobs)


def test_frames_written_as_png_files_named_by_job(cluster, tmp_path):
    image = pytest.importorskip("PIL.Image")
    jobs, phases = varied_jobs(6)
    jobs[1] = fleet.Job(jobs[1].script, frames=jobs[1].frames, size=jobs[1].size)
    results = cluster.client.gather(fleet.render_jobs(cluster.client, jobs, tmp_path / "frames"))

    for result, job, job_phases in zip(results, jobs, phases):
        assert result.frames is None
        stem = job.name or "job0001"
        assert result.files == [str(tmp_path / "frames" / f"{stem}_{index:04d}.png") for index in range(job.frames)]
        frames = []
        for path in result.files:
            with image.open(path) as png:
                assert png.mode == "RGBA"
                frames.append(numpy.asarray(png))
        assert_frames_match(frames, job, job_phases)
        if job.size == (1920, 1080):
            # Filtered as libpng does, the stand-in's frame packs to under 1% of its
            # 8 MB; unfiltered it took 11%.
            assert all(os.path.getsize(path) < 0.01 * 1920 * 1080 * 4 for path in result.files)


def test_host_killed_mid_job_is_restarted_and_the_job_retried_to_completion(cluster, tmp_path):
    runs = tmp_path / "runs"
    # The first run notes its host and kills it; the retry finds the note and renders.
    killer = host_script(
        "import os, signal",
        f"first = not os.path.exists({str(runs)!r})",
        f"open({str(runs)!r}, 'a').write(f'{{os.getpid()}}\\n')",
        "if first: os.kill(os.getpid(), signal.SIGKILL)",
        "nkhost.set_frame_phase(500)",
        "nkhost.start_controller()",
    )
    hosts_before = cluster.host_pids()
    jobs, phases = varied_jobs(9)
    jobs.insert(4, fleet.Job(killer, frames=3, size=(64, 48)))
    phases.insert(4, [500, 501, 502])
    results = cluster.client.gather(fleet.render_jobs(cluster.client, jobs))

    killed, finisher = (int(pid) for pid in runs.read_text().split())
    assert killed in hosts_before.values() and not process_exists(killed)
    assert results[4].host_pid == finisher != killed
    for result, job, job_phases in zip(results, jobs, phases):
        assert_frames_match(result.frames, job, job_phases)
    # The worker whose host died has a new one; the others kept theirs.
    hosts_after = cluster.host_pids()
    changed = {worker for worker in hosts_before if hosts_before[worker] != hosts_after[worker]}
    assert [hosts_before[worker] for worker in changed] == [killed]
    assert all(process_exists(pid) for pid in hosts_after.values())


def test_failing_script_fails_its_job_once_with_the_traceback_and_the_others_complete(cluster, tmp_path):
    runs = tmp_path / "runs"
    failing = host_script(
        f"open({str(runs)!r}, 'a').write('run\\n')",
        "def render_the_scene():",
        "    raise ValueError('no camera in this scene')",
        "render_the_scene()",
    )
    jobs, phases = varied_jobs(8)
    jobs.insert(3, fleet.Job(failing, frames=2, size=(8, 8)))
    futures = fleet.render_jobs(cluster.client, jobs)
    distributed.wait(futures)

    error = futures[3].exception()
    assert futures[3].status == "error" and isinstance(error, nkpipe.ScriptError)
    assert "Traceback" in str(error) and "render_the_scene" in str(error)
    assert "ValueError: no camera in this scene" in str(error)
    assert runs.read_text() == "run\n"
    rest = [future for index, future in enumerate(futures) if index != 3]
    for future, job, job_phases in zip(rest, jobs[:3] + jobs[4:], phases):
        assert_frames_match(future.result().frames, job, job_phases)


@pytest.fixture(scope="module")
def lone_worker(request):
    """A cluster of one worker, where every job queues behind the one before it."""
    started = Cluster(unique_base(request), workers=1)
    yield started
    started.close()
    assert_no_host_left(started.seen_pids, started.base)


@pytest.mark.parametrize("job, error, message, runs", OWN_FAILURES)
def test_jobs_own_failure_reaches_the_client_at_once_tried_once_on_the_same_host(
    lone_worker, tmp_path, job, error, message, runs
):
    client = lone_worker.client
    hosts = lone_worker.host_pids()
    gate = tmp_path / "gate"
    os.mkfifo(gate)
    # The next job on the worker holds its host until the gate is opened.
    held = fleet.Job(host_script(f"open({str(gate)!r}).read()", "nkhost.set_frame_phase(6)"), size=(3, 2))
    failing, queued = fleet.render_jobs(client, [counted(job, tmp_path / "runs"), held])
    try:
        # Well within the Peer's 30 s timeout, which the held job would meet were the error behind it.
        assert isinstance(failing.exception(timeout=20), error) and not queued.done()
        assert re.search(message, str(failing.exception()))
    finally:
        with open(gate, "w") as opened:
            opened.write("open")
    result = queued.result(timeout=60)
    numpy.testing.assert_array_equal(result.frames[0], frame_pattern(3, 2, 6))
    assert (result.host_pid, result.host_start) == (next(iter(hosts.values())), 1)
    assert lone_worker.host_pids() == hosts
    assert runs_noted(tmp_path / "runs") == runs


def test_closing_the_cluster_ends_every_host_and_leaves_no_shared_object(request):
    cluster = Cluster(unique_base(request))
    try:
        jobs, _ = varied_jobs(6)
        cluster.client.gather(fleet.render_jobs(cluster.client, jobs))
        pids = set(cluster.host_pids().values())
        assert len(pids) == 3 and all(process_exists(pid) for pid in pids)
        pipes = {listing.name for listing in nkpipe.list_pipes() if listing.host_pid in pids}
        assert len(pipes) == 3 and pipes <= set(shared_objects_named(cluster.base))
    finally:
        cluster.close()
    assert_no_host_left(pids, cluster.base)


def test_example_renders_its_shots_to_png_files_and_leaves_no_pipe(request, tmp_path):
    image = pytest.importorskip("PIL.Image")
    example = pathlib.Path(__file__).resolve().parents[1] / "examples" / "render_on_dask.py"
    base = unique_base(request)
    command = [sys.executable, str(example), "--workers", "2", "--shots", "4", "--frames", "2", "--size", "32x16"]
    command += ["--pipe-base", base, "--out", str(tmp_path)]
    finished = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert finished.returncode == 0, finished.stderr
    assert shared_objects_named(base) == []
    assert sorted(path.name for path in tmp_path.iterdir()) == [f"shot{shot:02d}_{frame:04d}.png" for shot in range(4) for frame in range(2)]
    assert finished.stdout.count(" frames on tcp://") == 4
    # The hosts' own lines went to the workers' logs.
    assert "nkhost" not in finished.stdout + finished.stderr
    # The shot's script starts at phase 40 per shot and the controller runs.
    with image.open(tmp_path / "shot03_0001.png") as png:
        numpy.testing.assert_array_equal(numpy.asarray(png), frame_pattern(32, 16, 3 * 40 + 1))


def processes_naming(text):
    """The pids of the processes whose command line holds `text`."""
    pids = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as file:
                if text.encode() in file.read():
                    pids.append(int(entry))
        except (FileNotFoundError, ProcessLookupError, NotADirectoryError, PermissionError):
            pass
    return pids


def test_example_stopped_by_ctrl_c_says_what_it_wrote_and_leaves_no_host(request, tmp_path):
    example = pathlib.Path(__file__).resolve().parents[1] / "examples" / "render_on_dask.py"
    base = unique_base(request)
    command = [sys.executable, str(example), "--workers", "2", "--shots", "500", "--frames", "4", "--size", "320x200"]
    command += ["--pipe-base", base, "--out", str(tmp_path)]
    # In a session of its own, so that Ctrl-C can reach its whole group as a terminal's does.
    running = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        # Its progress line says when two shots are done.
        seen = b""
        while b"2 of 500 shots done" not in seen:
            chunk = os.read(running.stdout.fileno(), 4096)
            assert chunk, running.communicate(timeout=60)
            seen += chunk
        os.killpg(running.pid, signal.SIGINT)
        _, stderr = running.communicate(timeout=60)
    finally:
        if running.poll() is None:
            os.killpg(running.pid, signal.SIGKILL)
            running.wait()
    stderr = stderr.decode()
    assert running.returncode == 130, stderr
    written = re.search(r"interrupted: (\d+) of 500 shots written to ", stderr)
    assert written and 2 <= int(written.group(1)) < 500, stderr
    assert "Traceback" not in stderr
    assert shared_objects_named(base) == [] and processes_naming(base) == []


# The plugin in this process, where the test is the hosts' parent and sees them end.


@pytest.fixture
def plugin(request):
    base = unique_base(request)
    started = fleet.HostPlugin([host_executable(), "--name", base], pipe_base=base, stop_timeout=2.0)
    started.setup(types.SimpleNamespace(address="in-process"))
    started.pids = [started.host_pid]
    yield started
    started.teardown(None)
    assert_no_host_left(started.pids, base)


def test_host_that_dies_mid_job_raises_host_gone_and_the_next_job_gets_a_new_host(plugin):
    first = plugin.host_pid
    killer = fleet.Job("import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n", frames=1, size=(4, 4))
    with pytest.raises(nkpipe.HostGone):
        plugin.render(killer, None, "killer")
    plugin.pids.append(plugin.host_pid)
    assert plugin.host_pid != first and not process_exists(first)

    result = plugin.render(fleet.Job(host_script("nkhost.set_frame_phase(3)"), size=(5, 2)), None, "after")
    assert (result.host_pid, result.host_start, result.frame_numbers) == (plugin.host_pid, 2, [0])
    numpy.testing.assert_array_equal(result.frames[0], frame_pattern(5, 2, 3))


@pytest.mark.parametrize("job, error, message, runs", OWN_FAILURES)
def test_jobs_own_failure_raises_it_once_and_the_same_host_serves_on(plugin, tmp_path, job, error, message, runs):
    first = plugin.host_pid
    with pytest.raises(error, match=message):
        plugin.render(counted(job, tmp_path / "runs"), None, "failing")
    assert runs_noted(tmp_path / "runs") == runs
    result = plugin.render(fleet.Job(host_script("nkhost.set_frame_phase(4)"), size=(2, 2)), None, "after")
    assert (result.host_pid, result.host_start) == (first, 1)
    numpy.testing.assert_array_equal(result.frames[0], frame_pattern(2, 2, 4))


def test_what_the_host_writes_goes_to_the_workers_log_line_by_line(plugin):
    lines = []
    handler = logging.Handler()
    handler.emit = lambda record: lines.append(record.getMessage())
    logger = logging.getLogger("distributed.worker.nkpipe")
    logger.addHandler(handler)
    try:
        pid = plugin.host_pid
        plugin.render(fleet.Job("print('first')\nprint('second')\n"), None, "printing")
        plugin.teardown(None)
    finally:
        logger.removeHandler(handler)
    plugin.setup(types.SimpleNamespace(address="in-process"))
    plugin.pids.append(plugin.host_pid)
    mine = [line.removeprefix(f"host {pid}: ") for line in lines if line.startswith(f"host {pid}: ")]
    assert "first" in mine and "second" in mine
    assert any(plugin.pipe_base in line for line in mine), mine


def test_host_that_died_between_jobs_is_started_anew_before_the_next(plugin):
    first = plugin.host_pid
    plugin.host.process.kill()
    plugin.host.process.wait()
    result = plugin.render(fleet.Job(host_script("nkhost.set_frame_phase(9)"), size=(3, 3)), None, "after")
    plugin.pids.append(result.host_pid)
    assert result.host_pid != first and result.host_start == 2
    numpy.testing.assert_array_equal(result.frames[0], frame_pattern(3, 3, 9))


def test_host_that_ignores_sigterm_is_killed_and_its_objects_still_removed(plugin):
    plugin.render(fleet.Job("import signal\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"), None, "stubborn")
    stubborn = plugin.host.process
    plugin.teardown(None)
    assert stubborn.returncode == -signal.SIGKILL and not process_exists(stubborn.pid)
    assert shared_objects_named(plugin.pipe_base) == []
    plugin.setup(types.SimpleNamespace(address="in-process"))
    plugin.pids.append(plugin.host_pid)


@pytest.mark.parametrize("command, status", [(["false"], 1), (["/nonexistent/nkhost"], None)])
def test_host_command_that_never_opens_its_pipe_fails_setup_with_its_status(request, command, status):
    plugin = fleet.HostPlugin(command, pipe_base=unique_base(request))
    with pytest.raises(RuntimeError, match="ended with status" + (f" {status} " if status else " ")):
        plugin.setup(types.SimpleNamespace(address="in-process"))
