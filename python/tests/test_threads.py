"""Threads: the pages of one file decoded by a ThreadPoolExecutor are right,
and decoding lets other Python threads run (the GIL is released)."""

import concurrent.futures
import sys
import threading
import time

import numpy as np

import helpers
import kestra


def test_pages_of_one_file_on_four_threads(tmp_path):
    pages = [helpers.text_page(600, 200 + p, p) for p in range(40)]
    path = helpers.save_g4(str(tmp_path / "forty.tif"), pages)
    pdf = helpers.img2pdf_file(path, str(tmp_path / "forty.pdf"))
    for name in (path, pdf):
        doc = kestra.open(name)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            rows = list(pool.map(lambda page: page.to_numpy(), doc))
        for page, got, image in zip(doc, rows, pages):
            assert np.array_equal(got, helpers.black_of(image)), (name, page.name)


def test_another_thread_runs_during_a_decode(tmp_path):
    tall = helpers.text_page(2550, 12000, 7, dots=20000)
    doc = kestra.open(helpers.save_g4(str(tmp_path / "tall.tif"), [tall]))
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0)  # gives the GIL back at once: only this thread's own pauses let others run

    # With a switch interval of a minute, no thread is made to give up the
    # GIL: the counter can move while the main thread is inside to_numpy()
    # only if the decode releases the GIL.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(60)
    worker = threading.Thread(target=count)
    try:
        worker.start()
        while counter[0] == 0:
            time.sleep(0.001)
        before = counter[0]
        doc[0].to_numpy(packed=True)
        after = counter[0]
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        worker.join()
    assert after > before


def test_pages_go_to_worker_processes_by_path(tmp_path):
    pages = [helpers.text_page(400, 120 + p, 50 + p) for p in range(8)]
    doc = kestra.open(helpers.save_g4(str(tmp_path / "eight.tif"), pages))
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        rows = list(pool.map(helpers.packed_of, doc))
    for got, image in zip(rows, pages):
        assert np.array_equal(got, np.packbits(helpers.black_of(image), axis=1))
