"""Threads: the pages of one file decoded by a ThreadPoolExecutor are right,
and decoding lets other Python threads run (the GIL is released)."""

import concurrent.futures
import sys
import threading
import time

import numpy as np
from PIL import Image, TiffImagePlugin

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


def test_a_decoder_finished_by_another_thread_says_so(tmp_path):
    """One thread feeds a decoder piece by piece while another finishes it:
    the feeding thread meets a StateError that gives its reason, never an
    empty ParameterError, and the finish returns the rows fed before it."""
    page = helpers.text_page(1728, 400, 11)
    path = helpers.save_g4(str(tmp_path / "one.tif"), [page])
    strip = _first_strip(path)
    met = []
    for _ in range(50):
        decoder = kestra.Decoder(1728, 400)
        start = threading.Event()

        def feed():
            start.wait()
            try:
                for at in range(0, len(strip), 16):
                    decoder.feed(strip[at:at + 16])
            except kestra.Error as error:
                met.append(error)

        feeder = threading.Thread(target=feed)
        feeder.start()
        start.set()
        rows, _ = decoder.finish(strict=False)
        feeder.join()
        assert rows.shape == (400, 1728)
    assert met, "no feed came after a finish in fifty tries"
    assert all(type(error) is kestra.StateError and "finished" in str(error) for error in met), met


def _first_strip(path):
    """The coded bytes of a one-strip TIFF's page (libtiff's tiffinfo says where)."""
    import re
    import subprocess
    listing = subprocess.run(["tiffinfo", "-s", path], capture_output=True, text=True, check=True).stdout
    offset, size = map(int, re.search(r"Strips:\s*\n\s*0: \[\s*(\d+),\s*(\d+)\]", listing).groups())
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(size)


def test_ctrl_c_ends_a_long_decode(tmp_path):
    # Ctrl-C while the main thread decodes (the GIL released): the decode
    # stops at its next chunk with KeyboardInterrupt, its rows not all made,
    # rather than run to its end and raise only then. With a switch interval
    # of a minute the other thread runs only once feed() releases the GIL,
    # so the interrupt arrives inside it.
    pels = np.random.default_rng(5).random((12000, 2550)) < 0.5  # noise: many changes, a big strip
    strip_size = TiffImagePlugin.STRIP_SIZE
    TiffImagePlugin.STRIP_SIZE = 1 << 30  # the page in one strip: one image for the decoder
    try:
        path = helpers.save_g4(str(tmp_path / "noise.tif"), [Image.fromarray(~pels)])
    finally:
        TiffImagePlugin.STRIP_SIZE = strip_size
    with Image.open(path) as tiff:  # one strip: StripOffsets, StripByteCounts
        offset, size = tiff.tag_v2[273][0], tiff.tag_v2[279][0]
    with open(path, "rb") as f:
        f.seek(offset)
        strip = f.read(size)
    assert len(strip) > 8 * 65535  # many chunks, each a point where it may stop
    decoder = kestra.Decoder(2550, 12000)
    ready = threading.Event()

    def interrupt():
        ready.wait()
        import _thread
        _thread.interrupt_main()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(60)
    worker = threading.Thread(target=interrupt)
    interrupted = False
    try:
        worker.start()
        ready.set()
        try:
            decoder.feed(strip)
        except KeyboardInterrupt:
            interrupted = True
    finally:
        sys.setswitchinterval(interval)
        worker.join()
    assert interrupted
    assert decoder.rows < 12000
