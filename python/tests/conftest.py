import os

import pytest

import helpers


@pytest.fixture(scope="session")
def sample_pages():
    """Five pages of text-like marks of different sizes, one dotted."""
    return [helpers.text_page(864, 600, 1), helpers.text_page(1728, 400, 2), helpers.text_page(500, 333, 3),
            helpers.text_page(1000, 257, 4, dots=4000), helpers.text_page(37, 50, 5)]


@pytest.fixture(scope="session")
def sample_tiff(tmp_path_factory, sample_pages):
    return helpers.save_g4(str(tmp_path_factory.mktemp("tiff") / "sample.tif"), sample_pages)


@pytest.fixture
def tool():
    if not (helpers.TOOL and os.access(helpers.TOOL, os.X_OK)):
        pytest.skip("the kestra tool is not built (KESTRA_TOOL)")
    return helpers.TOOL
