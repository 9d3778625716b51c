"""An archive tree whose files share names, converted by the tool (one run,
--parents), checked, converted by the GNU parallel recipe (a run a file) and
by kestra.dask: every file decoded once, its outputs named by its path, the
pels Pillow's; and two files of one folder whose names differ only by the
extension refused by each, naming both."""
import os
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image

import helpers
import kestra
import kestra.dask

# Folder: pages (their seeds). Three files named scan.tif, one of several pages.
TREE = {"a/scan.tif": [1, 2, 3], "b/scan.tif": [4], "b/sub/scan.tif": [5], "b/sub/other.tif": [6, 7]}
# What --parents writes for the tree, under the output folder.
NAMES = {"a/scan.tif": ["a/scan-1.png", "a/scan-2.png", "a/scan-3.png"], "b/scan.tif": ["b/scan.png"],
         "b/sub/scan.tif": ["b/sub/scan.png"], "b/sub/other.tif": ["b/sub/other-1.png", "b/sub/other-2.png"]}


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("archive")
    for name, seeds in TREE.items():
        path = root / "scans" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        helpers.save_g4(str(path), [helpers.text_page(400 + 16 * s, 300 + 8 * s, s) for s in seeds])
    return root


def expected_pels(root):
    """Output name (under the output folder): Pillow's pels of its page."""
    pels = {}
    for name, outputs in NAMES.items():
        for output, page in zip(outputs, helpers.pillow_pages(str(root / "scans" / name))):
            pels[output] = page
    return pels


def written(folder):
    found = {}
    for base, _, files in os.walk(folder):
        for file in files:
            found[os.path.relpath(os.path.join(base, file), folder)] = os.path.join(base, file)
    return found


def assert_tree(folder, root, prefix=""):
    """Exactly the tree's outputs under `folder` (below `prefix`), each with
    Pillow's pels of its page: every file decoded once, named by its path."""
    files = written(folder)
    pels = expected_pels(root)
    assert sorted(files) == sorted(prefix + name for name in pels)
    for name, reference in pels.items():
        png = helpers.black_of(Image.open(files[prefix + name]))
        assert np.array_equal(png, reference), name


def run(command, cwd, **kwargs):
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, **kwargs)


def inputs(root):
    return sorted(os.path.join("scans", name) for name in TREE)


def test_decode_keeps_the_folders_of_every_input(tool, tree, tmp_path):
    out = tmp_path / "png"
    result = run([tool, "decode", *inputs(tree), "--out-dir", str(out), "--parents", "-q"], cwd=tree)
    assert result.returncode == 0, result.stderr
    assert_tree(out, tree, prefix="scans/")
    # rsync -R's mark: the folders after /./ alone.
    marked = [os.path.join("scans", ".", name) for name in TREE]
    out2 = tmp_path / "marked"
    result = run([tool, "decode", *marked, "--out-dir", str(out2), "--parents", "-q"], cwd=tree)
    assert result.returncode == 0, result.stderr
    assert_tree(out2, tree)


def test_without_parents_the_clash_names_both_inputs_and_writes_nothing(tool, tree, tmp_path):
    out = tmp_path / "flat"
    result = run([tool, "decode", *inputs(tree), "--out-dir", str(out)], cwd=tree)
    assert result.returncode == 3
    assert "scans/b/scan.tif" in result.stderr and "scans/b/sub/scan.tif" in result.stderr, result.stderr
    assert not out.exists() or written(out) == {}


def test_a_path_that_goes_up_is_refused(tool, tree, tmp_path):
    result = run([tool, "decode", "../" + tree.name + "/scans/b/scan.tif", "--out-dir", str(tmp_path / "up"),
                  "--parents"], cwd=tree)
    assert result.returncode == 3
    assert "(..)" in result.stderr
    assert not (tmp_path / "up").exists()


def test_check_reports_every_file_by_its_path(tool, tree):
    result = run([tool, "check", *inputs(tree)], cwd=tree)
    assert result.returncode == 0, result.stderr
    for name, seeds in TREE.items():
        path = os.path.join("scans", name)
        assert result.stdout.count(f"{path}: page ") == len(seeds), result.stdout
        assert f"{path}: OK (" in result.stdout
    assert f"{len(TREE)} files (0 failed), {sum(map(len, TREE.values()))} pages" in result.stdout


def parallel_recipe(tree, out, tool, pattern="*.tif"):
    """The recipe of docs/batch.md: one kestra decode a file, four at once."""
    shell = (f"find scans -name '{pattern}' | parallel --will-cite -j 4 {tool} decode {{}} "
             f"--out-dir {out} --parents -q -n")
    return run(["sh", "-c", shell], cwd=tree)


def test_the_parallel_recipe_names_every_file_by_its_path(tool, tree, tmp_path):
    if not shutil.which("parallel"):
        pytest.skip("GNU parallel is not installed (Debian: parallel)")
    out = tmp_path / "png"
    result = parallel_recipe(tree, out, tool)
    assert result.returncode == 0, result.stderr
    assert_tree(out, tree, prefix="scans/")
    # Run again, as after a stop: every page is there, nothing rewritten.
    times = {name: os.stat(path).st_mtime_ns for name, path in written(out).items()}
    result = parallel_recipe(tree, out, tool)
    assert result.returncode == 0, result.stderr
    assert {name: os.stat(path).st_mtime_ns for name, path in written(out).items()} == times


@pytest.fixture
def name_sakes(tree):
    """Two files of one folder whose names differ only by the extension."""
    folder = tree / "scans" / "c"
    folder.mkdir(exist_ok=True)
    helpers.save_g4(str(folder / "fax.tif"), [helpers.text_page(300, 200, 8)])
    helpers.save_g4(str(folder / "fax.tiff"), [helpers.text_page(300, 200, 9)])
    yield ["scans/c/fax.tif", "scans/c/fax.tiff"]
    shutil.rmtree(folder)


def test_name_sakes_are_refused_in_one_run_and_in_runs_of_their_own(tool, tree, tmp_path, name_sakes):
    out = tmp_path / "png"
    result = run([tool, "decode", *name_sakes, "--out-dir", str(out), "--parents"], cwd=tree)
    assert result.returncode == 3
    assert all(name in result.stderr for name in name_sakes), result.stderr
    for name in name_sakes:  # each alone, as the recipe's runs take them
        result = run([tool, "decode", name, "--out-dir", str(out), "--parents", "-n"], cwd=tree)
        assert result.returncode == 3
        assert all(n in result.stderr for n in name_sakes), result.stderr
    assert not out.exists() or written(out) == {}
    if shutil.which("parallel"):
        result = parallel_recipe(tree, out, tool, pattern="*.tif*")
        assert result.returncode != 0
        assert all(name in result.stderr for name in name_sakes), result.stderr
        assert not any(name.startswith("scans/c/") for name in written(out))


def test_dask_writes_the_tree_under_the_tool_s_names(tool, tree, tmp_path):
    pytest.importorskip("dask.bag")
    scans = str(tree / "scans")
    out = tmp_path / "dask"
    bag = kestra.dask.pages_bag(kestra.dask.files_under(scans))
    report = bag.map(kestra.dask.write_png, out_dir=str(out), root=scans).compute(scheduler="sync")
    assert sorted(os.path.relpath(r["output"], out) for r in report) == sorted(n for v in NAMES.values() for n in v)
    assert_tree(out, tree)
    page = kestra.open(os.path.join(scans, "b", "sub", "scan.tif"))[0]
    assert page.output_name(root=scans) == "b/sub/scan.png"
    assert page.output_name("pbm", root=scans) == "b/sub/scan.pbm"
    with pytest.raises(kestra.ParameterError, match="not under root"):
        page.output_name(root=str(tree / "scans" / "a"))


def test_dask_refuses_name_sakes_naming_both(tree, tmp_path, name_sakes):
    scans = str(tree / "scans")
    page = kestra.open(os.path.join(scans, "c", "fax.tiff"))[0]
    with pytest.raises(kestra.Error) as raised:
        kestra.dask.write_png(page, str(tmp_path / "dask"), root=scans)
    assert "fax.tif " in str(raised.value) and "fax.tiff" in str(raised.value)
    assert not (tmp_path / "dask").exists()
