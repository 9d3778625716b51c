"""The public names: each in the type stubs, each with a docstring."""

import ast
import inspect
import os
import pydoc

import kestra
import kestra.dask


def stub_names(module):
    path = os.path.splitext(module.__file__)[0] + ".pyi"
    tree = ast.parse(open(path).read())
    names, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets)
        elif isinstance(node, ast.ImportFrom):
            names.update(a.asname or a.name for a in node.names)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {n.name if not isinstance(n, ast.AnnAssign) else n.target.id
                                  for n in node.body if isinstance(n, (ast.FunctionDef, ast.AnnAssign))}
    return names, members


def public(obj):
    return {n for n in dir(obj) if not n.startswith("_")}


def test_every_public_name_is_in_the_stubs_with_a_docstring():
    names, members = stub_names(kestra)
    assert set(kestra.__all__) <= names
    for cls in (kestra.Page, kestra.Document, kestra.Decoder):
        page = kestra.open(os.path.join(os.path.dirname(__file__), "..", "..", "samples", "sample.tif"))[0]
        instance = {kestra.Page: page, kestra.Document: page.document, kestra.Decoder: kestra.Decoder(8)}[cls]
        assert public(instance) <= members[cls.__name__], cls
        for name in public(cls):
            if callable(getattr(cls, name)) or isinstance(getattr(cls, name), property):
                assert inspect.getdoc(getattr(cls, name)), f"{cls.__name__}.{name}"
    for name in kestra.__all__:
        if callable(getattr(kestra, name)):
            assert inspect.getdoc(getattr(kestra, name)), name
    dask_names, _ = stub_names(kestra.dask)
    for name in ("files_under", "pages_of", "pages_bag", "summary", "write_png", "file_summary"):
        assert name in dask_names and inspect.getdoc(getattr(kestra.dask, name)), name


def test_help_of_open_reads_well():
    text = pydoc.render_doc(kestra.open, renderer=pydoc.plaintext)
    assert ("open(source: 'Any', *, name: 'Optional[str]' = None, max_pels: 'int' = 4294967296, "
            "password: 'Optional[str]' = None)") in text
    assert "Opens a fax TIFF or a PDF file" in text and "RefusedError" in text


def test_the_sequence_methods_and_every_parameter_are_described():
    # The methods Python calls for len(), and every parameter of those that
    # take some, named in their docstrings.
    assert inspect.getdoc(kestra.Document.__len__)
    for function in (kestra.Page.output_name, kestra.dask.write_png, kestra.open, kestra.Page.to_numpy):
        doc = inspect.getdoc(function)
        for name in inspect.signature(function).parameters:
            if name not in ("self", "page", "source", "strict", "packed"):  # described in words
                assert f"``{name}``" in doc, f"{function.__qualname__}: {name}"


def test_what_a_new_user_met():
    sample = os.path.join(os.path.dirname(__file__), "..", "..", "samples", "sample.tif")
    page = kestra.open(sample)[1]
    # The extension with or without its dot.
    assert page.output_name("pbm") == page.output_name(".pbm") == "sample-2.pbm"
    # Bytes without a name have no output name to give; with one, its own.
    data = open(sample, "rb").read()
    try:
        kestra.open(data)[0].output_name()
        raise AssertionError("an unnamed document gave an output name")
    except kestra.ParameterError as error:
        assert "name=" in str(error)
    assert kestra.open(data, name="scans/fax.tif")[0].output_name() == "fax-1.png"
    # A bound beyond what the decoder counts is a parameter error, not pybind11's signature.
    for bound in (2**70, 2**64, 0, -1):
        try:
            kestra.open(sample, max_pels=bound)
            raise AssertionError(bound)
        except kestra.ParameterError as error:
            assert "max_pels" in str(error)
    assert len(kestra.open(sample, max_pels=2**64 - 1)) == 3
