"""The Dask recipe on a LocalCluster of two worker processes on this machine:
200 pages of 20 files, every page right, the cluster shut down at the end."""

import hashlib
import os

import numpy as np
import pytest

import helpers

distributed = pytest.importorskip("distributed")
import kestra.dask  # noqa: E402


def test_two_workers_decode_200_pages_of_20_files(tmp_path):
    paths, expected = [], {}
    for f in range(20):
        pages = [helpers.text_page(240 + 8 * p, 90 + f, 100 * f + p) for p in range(10)]
        kind = "pdf" if f % 5 == 4 else "tif"
        folder = tmp_path / "archive" / f"box{f % 3}"
        folder.mkdir(parents=True, exist_ok=True)
        tif = helpers.save_g4(str(folder / f"scan{f:02}.tif"), pages)
        path = tif if kind == "tif" else helpers.img2pdf_file(tif, str(folder / f"scan{f:02}.pdf"))
        if kind == "pdf":
            os.remove(tif)
        paths.append(path)
        for p, page in enumerate(pages):
            packed = np.packbits(helpers.black_of(page), axis=1)
            expected[(os.path.abspath(path), p + 1)] = hashlib.sha256(packed.tobytes()).hexdigest()

    assert sorted(kestra.dask.files_under(str(tmp_path / "archive"))) == sorted(paths)
    out = str(tmp_path / "png")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        bag = kestra.dask.pages_bag(paths)
        results = client.compute(bag.map(kestra.dask.write_png, out_dir=out)).result(timeout=120)
        workers = len(client.scheduler_info()["workers"])
    assert workers == 2
    assert len(results) == 200
    assert {(r["path"], r["page"]): r["digest"] for r in results} == expected
    assert {r["status"] for r in results} == {"ok"}
    from PIL import Image
    for r in results[::37]:
        written = helpers.black_of(Image.open(r["output"]))
        assert hashlib.sha256(np.packbits(written, axis=1).tobytes()).hexdigest() == r["digest"]
