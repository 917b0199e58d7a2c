import multiprocessing
import os
import socket
import subprocess
import sys

import pytest
from postgres import free_port

from downloader_flash.model import RELEASED, RESERVED, USED, VOID, Board
from downloader_flash.serials import Range, SerialFormat, ValueList
from downloader_flash.database import open_store
from downloader_flash.store import ORPHANED, StoreUnwritable

HOST = socket.gethostname()
BOARD = Board("/dev/ttyACM0", "E661", "bench", HOST, os.getpid())
TIME = "2026-12-11T10:00:00.000+00:00"


def numbers(start=1, end=None, step=1):
    return Range(start, step, end, SerialFormat("u32le"), 16)


def record(issued, result="flashed", port="/dev/ttyACM0", kind=None):
    return {"time": TIME, "station": "bench", "host": HOST, "port": port, "serial_number": "E661",
            "serial": issued.value, "result": result, "error": None if result == "flashed" else "it failed",
            "error_kind": kind}


@pytest.fixture
def store(database):
    opened = open_store(database)
    yield opened
    opened.close()


def issue_all(pool, board=BOARD):
    values = []
    while (issued := pool.issue(board)) is not None:
        values.append(issued.value)
    return values


def state_of(store, value):
    return tuple(store.execute("SELECT state, reason FROM serials WHERE value = ?", str(value)).fetchone())


def attempts_of(store, value):
    return [tuple(row) for row in store.execute("SELECT serial, result FROM attempts WHERE serial = ?", str(value))]


def test_values_are_issued_in_order_then_released_ones_oldest_first_until_the_end(store):
    pool = store.pool(numbers(end=5))
    first = [pool.issue(BOARD) for _ in range(3)]
    assert [issued.value for issued in first] == [1, 2, 3] and pool.left() == 2
    for issued in (first[1], first[0]):
        assert pool.settle(issued, RELEASED, record(issued, "failed"))
    assert pool.left() == 4
    assert issue_all(pool) == [2, 1, 4, 5] and pool.left() == 0
    assert state_of(store, 2) == (RESERVED, None)


def test_a_range_goes_on_where_the_last_run_stopped_within_its_own_end(database):
    for end, issued, given_back in ((4, [1, 2, 3, 4], [4, 2]), (3, [2], []), (6, [4, 5, 6], [])):
        store = open_store(database)
        pool = store.pool(numbers(end=end))
        values = [pool.issue(BOARD) for _ in issued]
        assert [value.value for value in values] == issued and pool.issue(BOARD) is None
        for value in given_back:
            pool.settle(values[issued.index(value)], RELEASED, record(values[issued.index(value)], "failed"))
        store.close()


def test_a_value_another_pool_issued_is_skipped(store):
    assert issue_all(store.pool(numbers(start=2, end=3))) == [2, 3]
    assert issue_all(store.pool(ValueList(["1", "2", "A-7", "3"], 16))) == ["1", "A-7"]
    assert issue_all(store.pool(numbers(start=0, end=4))) == [0, 4]


def test_settling_marks_the_value_and_keeps_the_record_in_one_transaction(store):
    pool = store.pool(numbers())
    used, broken, lost = pool.issue(BOARD), pool.issue(BOARD), pool.issue(BOARD)
    assert pool.settle(used, USED, record(used))
    assert (state_of(store, 1), attempts_of(store, 1)) == ((USED, None), [("1", "flashed")])
    assert pool.settle(lost, VOID, record(lost, "failed", kind="WorkerDied"))
    assert state_of(store, 3) == (VOID, "the worker ended before it told how the board ended: it failed")
    with pytest.raises(StoreUnwritable):  # a record the database refuses: no port
        pool.settle(broken, VOID, record(broken, "failed", port=None))
    assert (state_of(store, 2), attempts_of(store, 2)) == ((RESERVED, None), [])
    store.record(record(broken, "failed"))
    assert attempts_of(store, 2) == [("2", "failed")]


def ended_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_the_values_of_a_tool_that_ended_here_become_void(database, store):
    before_reboot = open_store(database)
    before_reboot.boot = "an earlier boot"
    assert before_reboot.pool(numbers()).issue(BOARD).value == 1
    before_reboot.close()
    pool = store.pool(numbers())
    for value, host, pid in ((2, HOST, ended_pid()), (3, HOST, os.getpid()), (4, "another-host", ended_pid())):
        assert pool.issue(Board("/dev/ttyACM0", None, "bench", host, pid)).value == value
    assert store.pool(numbers()).issue(BOARD).value == 5
    assert [state_of(store, value) for value in range(1, 5)] == [
        (VOID, ORPHANED), (VOID, ORPHANED), (RESERVED, None), (RESERVED, None)]


def allocate(database, ready, count, values):
    store = open_store(database)
    pool = store.pool(numbers())
    board = Board("/dev/ttyACM0", None, "bench", HOST, os.getpid())
    ready.wait(timeout=60)
    for _ in range(count):
        issued = pool.issue(board)
        pool.settle(issued, USED, record(issued))
        values.put(issued.value)
    store.close()


def test_stations_allocating_at_once_get_distinct_values_and_skip_none(database, store):
    stations, each = 3, 30
    context = multiprocessing.get_context()
    ready, values = context.Barrier(stations), context.Queue()
    processes = [context.Process(target=allocate, args=(database, ready, each, values), daemon=True)
                 for _ in range(stations)]
    for process in processes:
        process.start()
    got = [values.get(timeout=60) for _ in range(stations * each)]
    for process in processes:
        process.join()
    assert sorted(got) == list(range(1, stations * each + 1))
    assert [process.exitcode for process in processes] == [0] * stations
    assert store.execute("SELECT count(*) FROM attempts").fetchone()[0] == stations * each


@pytest.mark.parametrize("name, message", [
    ("missing/line.sqlite", "No such file or directory"),
    ("link.sqlite", "it is a symbolic link, not a regular file"),
    (".", "it is a directory, not a regular file"),
])
def test_a_database_file_that_cannot_be_written_is_refused(tmp_path, name, message):
    (tmp_path / "link.sqlite").symlink_to(tmp_path / "elsewhere.sqlite")
    with pytest.raises(StoreUnwritable) as raised:
        open_store(str(tmp_path / name))
    assert str(raised.value) == f"cannot write the database {os.path.abspath(tmp_path / name)}: {message}"
    assert not (tmp_path / "elsewhere.sqlite").exists()


def test_a_server_that_is_gone_is_one_line_without_the_password(postgres_url):
    port = free_port()
    with pytest.raises(StoreUnwritable) as raised:
        open_store(f"postgresql://postgres:secret@127.0.0.1:{port}/postgres")
    assert str(raised.value).startswith(f"cannot write the database postgresql://postgres@127.0.0.1:{port}/postgres: ")
    store = open_store(postgres_url)
    pool = store.pool(ValueList(["gone"], 16))
    with open_store(postgres_url).connection as other:
        other.execute("SELECT pg_terminate_backend(%s)", (store.connection.info.backend_pid,))
    with pytest.raises(StoreUnwritable) as raised:
        pool.issue(BOARD)
    assert "\n" not in str(raised.value) and "terminating connection" in str(raised.value)
    store.close()


def test_a_line_database_without_psycopg_names_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "psycopg", None)
    with pytest.raises(StoreUnwritable) as raised:
        open_store("postgres://station:secret@line-db/line")
    assert str(raised.value) == ("cannot write the database postgres://station@line-db/line: "
                                 "it needs psycopg: pip install 'downloader[line]'")
