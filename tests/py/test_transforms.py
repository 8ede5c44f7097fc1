"""kelo_core.transforms: unknown markers, incomplete rows, label encoding and decoding."""
import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from kelo_core.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels

CAT_MESSAGE = ("'cat_col' must not be empty. Please pass in the" + " " * 30 +
               "list of columns with categorical data ")
CONT_MESSAGE = ("'cont_col' must not be empty. Please pass in the" + " " * 29 +
                "list of columns with continuous data ")


@pytest.mark.parametrize("transform", [ConvertUnknownToNaN, ConvertUnknownToNaN()])
def test_unknown_marker_becomes_nan(transform):
    df = pd.DataFrame({"a": ["?", " ?", "??", "x"], "b": [1.0, 2.0, 3.0, 4.0]})
    out, enc = transform.encode(data=df, cat_col=["a"], cont_col=["b"], bias_params=None)
    assert enc is None and df.loc[0, "a"] == "?"
    assert out["a"].isna().tolist() == [True, False, False, False]
    out, _ = transform.encode(data=df, unknown_symbol="x")
    assert out["a"].isna().tolist() == [False, False, False, True]
    arr = np.array([["?", "1"]])
    assert transform.encode(data=arr)[0] is arr


def test_dropna_keeps_index_labels():
    df = pd.DataFrame({"a": [1.0, 2.0, np.nan, 4.0, 5.0], "b": list("vwxyz")})
    out, enc = Dropna.encode(data=df, cat_col=None)
    assert enc is None and list(out.index) == [0, 1, 3, 4] and len(df) == 5
    arr = np.array([[1.0, 2.0], [np.nan, 1.0], [3.0, 4.0]])
    np.testing.assert_array_equal(Dropna().encode(data=arr)[0], [[1.0, 2.0], [3.0, 4.0]])


@pytest.mark.parametrize("transform", [ConvertUnknownToNaN, Dropna])
def test_other_data_is_refused_with_a_clear_error(transform):
    with pytest.raises(TypeError, match="'data' must be a Pandas DataFrame or a numpy array"):
        transform.encode(data=[[1, 2]])


def test_encode_labels_codes_the_categorical_columns_in_place():
    df = pd.DataFrame({"x": [0.5, 1.5, 2.5], "c": ["b", "a", "b"], "y": [0, 1, 1]},
                      index=[10, 11, 12])
    out, enc = EncodeLabels.encode(data=df, cat_col=["c", "y"], cont_col=["x"],
                                   bias_params=None)
    assert list(out.columns) == ["x", "c", "y"] and list(out.index) == [10, 11, 12]
    assert out["c"].tolist() == [1, 0, 1] and out["x"].tolist() == [0.5, 1.5, 2.5]
    assert list(enc) == ["c", "y"] and all(isinstance(e, LabelEncoder) for e in enc.values())
    assert enc["c"].classes_.tolist() == ["a", "b"] and enc["y"].classes_.tolist() == ["0", "1"]
    assert enc["y"].transform(["1"])[0] == 1
    assert df["c"].tolist() == ["b", "a", "b"]
    out.loc[10, "x"] = 99.0
    assert df.loc[10, "x"] == 0.5  # the result is a copy

    decoded = EncodeLabels.decode(enc, out, ["x"], ["c", "y"])
    assert list(decoded.columns) == ["x", "c", "y"]
    assert decoded["c"].tolist() == ["b", "a", "b"] and decoded["y"].tolist() == ["0", "1", "1"]
    reordered = EncodeLabels.decode(encoder=enc, data=out[["c", "x", "y"]], cont_col=["x"],
                                    cat_col=["c", "y"])
    assert list(reordered.columns) == ["x", "c", "y"]


def test_encode_labels_matches_the_plain_pandas_recipe():
    rng = np.random.default_rng(3)
    df = pd.DataFrame({"n": rng.normal(size=50), "c": rng.choice(["u", "v", None], 50),
                       "k": rng.integers(0, 4, 50), "m": rng.normal(size=50)},
                      index=rng.permutation(50))
    out, enc = EncodeLabels.encode(data=df, cat_col=["k", "c"], cont_col=["n", "m"])
    expected = pd.DataFrame({c: LabelEncoder().fit_transform(df[c].astype(str))
                             for c in ["k", "c"]}, index=df.index)
    expected = pd.concat([df[["n", "m"]], expected], axis=1)[df.columns]
    pd.testing.assert_frame_equal(out, expected)
    assert "None" in enc["c"].classes_


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(data=np.zeros((2, 2)), cat_col=[], cont_col=[]), TypeError,
     "'data' must be a Pandas DataFrame object"),
    (dict(cat_col=None, cont_col=["x"]), ValueError, CAT_MESSAGE),
    (dict(cat_col=["c"], cont_col=None), ValueError, CONT_MESSAGE),
    (dict(cat_col=[], cont_col=["x", "c"]), ValueError, "Length mismatch"),
    (dict(cat_col=["c"], cont_col=[]), KeyError, "['x'] not in index"),
    (dict(cat_col=["c"], cont_col=["x", "q"]), KeyError, "['q'] not in index"),
    (dict(cat_col=["q"], cont_col=["x"]), KeyError, "q"),
])
def test_encode_labels_errors(kwargs, error, message):
    kwargs.setdefault("data", pd.DataFrame({"x": [1.0, 2.0], "c": ["a", "b"]}))
    with pytest.raises(error) as err:
        EncodeLabels.encode(**kwargs)
    assert message in str(err.value)
    if message in (CAT_MESSAGE, CONT_MESSAGE):
        assert str(err.value) == message
        with pytest.raises(ValueError) as err:
            EncodeLabels.decode(None, kwargs["data"], kwargs["cont_col"], kwargs["cat_col"])
        assert str(err.value) == message
