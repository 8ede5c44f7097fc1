"""kelo_core.dataset_loader: input checks, the invented protected attribute, encoding,
splitting, the assembled datasets, history, pickling and the factory functions."""
import os
import pickle
import random

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from kelo_core import (BiasParams, Dataset, DatasetLoader, Dropna, EncodeLabels,
                       dataset_loader_from_csv, dataset_loader_from_pandas, split_dataset)

ADULT = os.path.join(os.environ["KELO_TEST_ROOT"], "kelo_core_data", "sample_data", "adult.csv")
SEX = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
GAP30, GAP32, GAP35 = " " * 30, " " * 32, " " * 35


@pytest.fixture(scope="module")
def adult():
    return pd.read_csv(ADULT)


def small(rows=20, seed=0):
    """Columns a, p, b, y, c: protected p ("m"/"f"), label y (0/1), one text feature b."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"a": rng.normal(size=rows), "p": ["m", "f"] * (rows // 2) + ["m"] * (rows % 2),
                         "b": rng.choice(["u", "v", "w"], rows),
                         "y": [0, 1] * (rows // 2) + [0] * (rows % 2), "c": np.arange(rows) * 10})


P = BiasParams("p", "m", "f", 1, 0)


def loader(df=None, **kwargs):
    df = small() if df is None else df
    kwargs.setdefault("bias_params", P)
    names = kwargs.pop("names_col", ["a", "p", "b", "y", "c"])
    return DatasetLoader(df, kwargs.pop("label", "y"), names, **kwargs)


# ---- input checks --------------------------------------------------------------------------

E7 = ("'bias_params' positive outcome label 9 not found in y." + GAP35 +
      "Please pass in a valid value for the debiasing analysis.")


@pytest.mark.parametrize("args, message", [
    (dict(data=None, label=None), "'data' must not be empty. Please pass in the" + GAP30 +
     "dataset to be analyzed"),
    (dict(label=None, names_col=None), "'label' must not be empty. Please pass in the" + GAP30 +
     "label to be predicted"),
    (dict(names_col=None, bias_params=None), "'names_col' must not be empty. Please pass in" +
     GAP30 + "the list of column names"),
    (dict(names_col=[], bias_params=None), "'label' column name is not found in the dataset"),
    (dict(label="q", bias_params=None), "'label' column name is not found in the dataset"),
    (dict(bias_params=None), "'bias_params' must not be empty. Please pass in" + GAP30 +
     "the parameters for the debiasing analysis"),
    (dict(bias_params=P._replace(protected="q")), "'protected' column name from bias_params "
     "is not" + GAP32 + "found in the dataset"),
    (dict(bias_params=P._replace(protected=3)), "'protected' column name from bias_params "
     "is not" + GAP32 + "found in the dataset"),
    (dict(bias_params=P._replace(positive_outcome_label=9)), E7),
    (dict(bias_params=P._replace(negative_outcome_label="9")), E7.replace("positive", "negative")
     + " The value is given as text ('9'), but the column y holds numbers."),
])
@pytest.mark.parametrize("as_array", [False, True])
def test_input_errors_in_order(args, message, as_array):
    df, args = small(), dict(args)
    data = args.pop("data", df.to_numpy() if as_array else df)
    kwargs = dict(label="y", names_col=list(df.columns), bias_params=P)
    kwargs.update(args)
    with pytest.raises(ValueError) as err:
        DatasetLoader(data, **kwargs)
    assert str(err.value) == message


def test_protected_label_column_is_refused_before_splitting():
    with pytest.raises(ValueError, match="names the label column y; the protected attribute"):
        loader(bias_params=P._replace(protected="y"))


def test_names_must_match_the_table():
    with pytest.raises(ValueError, match="'names_col' names 4 columns, but 'data' has 5"):
        loader(small().to_numpy(), names_col=["a", "p", "b", "y"])


def test_label_given_as_a_number_is_held_as_text():
    df = small().rename(columns={"y": 7})
    ld = loader(df, label=7, names_col=["a", "p", "b", "7", "c"])
    assert ld.label == "7" and list(ld.initial_dataset.col["features_col"]) == ["a", "b", "c"]



# ---- column names that are not text ---------------------------------------------------------

def text_named(df):
    return df.set_axis([str(c) for c in df.columns], axis=1)


def handed_on(ld):
    """What a loader hands on: the arrays of both parts, the column lists, the encoders."""
    ds = ld.initial_dataset
    arrays = [ds.x_train, ds.y_train, ds.protected_train, ds.x_valid, ds.y_valid,
              ds.protected_valid, *ld.test_data, *ds.col.values()]
    encoders = {k: v.classes_.tolist() for k, v in (ld.encoder or {}).items()}
    return ([(a.dtype, a.tolist()) for a in arrays], list(ds.col), encoders, ld.label,
            ld.bias_params, ld.natural_bias_params)


NUMBERED = dict(cat_col=[1, 2, 3], cont_col=[0, 4])


# The frame as a caller makes it, the label and the protected name as that caller gives them,
# further arguments. Each loads exactly as the same frame with the text forms of its names.
@pytest.mark.parametrize("make, label, protected, kwargs", [
    (lambda: pd.DataFrame(small().to_numpy()), 3, 1, {}),  # names 0, 1, ...; object columns
    (lambda: small().set_axis(range(5), axis=1), 3, 1, NUMBERED),
    (lambda: small().set_axis(np.arange(5), axis=1), "3", "1", NUMBERED),
    (lambda: small().set_axis(["a", 0, "b", 1.5, 2], axis=1), 1.5, 0,
     dict(cat_col=[0, "b", 1.5], cont_col=["a", 2])),  # protected 0 is a name, not "none"
    (lambda: small().set_axis(range(5), axis=1), 3, None, NUMBERED),  # invented attribute
], ids=["from-array", "integers", "text-label", "mixed", "invented"])
@pytest.mark.parametrize("build", ["frame", "names"])
def test_a_frame_with_names_not_text_loads_as_with_text_names(monkeypatch, make, label,
                                                              protected, kwargs, build):
    monkeypatch.setattr(random, "randint", lambda a, b: 7)
    df, params = make(), P._replace(protected=protected)
    before = df.copy()

    def load(frame, label, params):
        np.random.seed(0)  # the invented attribute's values
        kw = dict(bias_params=params, transforms=[EncodeLabels], **kwargs)
        if build == "frame":
            return dataset_loader_from_pandas(frame, label, **kw)
        return DatasetLoader(frame, label, list(frame.columns), **kw)

    ld = load(df, label, params)
    text = load(text_named(df), str(label),
                params if protected is None else params._replace(protected=str(protected)))
    assert handed_on(ld) == handed_on(text)
    pd.testing.assert_frame_equal(df, before)  # the caller's frame keeps its names and cells


@pytest.mark.parametrize("data, names", [
    (small().set_axis(["a", 1, "b", "y", "1"], axis=1), None),
    (small().to_numpy(), ["a", 1, "b", "y", "1"]),
    (small().set_axis(["a", "p", "b", "y", "c"], axis=1), ["a", 1, "b", "y", "1"]),
], ids=["frame", "array", "frame-names-col"])
def test_names_of_the_same_text_form_are_refused_by_name(data, names):
    names = list(data.columns) if names is None else names
    with pytest.raises(ValueError) as err:
        DatasetLoader(data, "y", names, bias_params=P._replace(protected="b"))
    assert str(err.value) == ("'names_col' holds the names 1 and '1', which read alike as text "
                              "('1'): the loader holds column names as text, so give these "
                              "columns different names")

# ---- column typing, invented protected attribute -------------------------------------------

def test_one_column_list_is_not_enough(monkeypatch):
    ld = loader(cat_col=["b"])
    col = ld.initial_dataset.col
    assert sorted(col["cat_col"]) == ["b"] and sorted(col["cont_col"]) == ["a", "c"]
    given = loader(cat_col=["b", "a"], cont_col=["c"]).initial_dataset.col
    assert list(given["cat_col"]) == ["b", "a"] and list(given["cont_col"]) == ["c"]
    assert list(col) == ["features_col", "cat_col", "cont_col"]
    assert all(v.dtype.kind == "U" for v in col.values())


@pytest.mark.parametrize("drawn, suffix", [(1, "0001"), (7, "0007"), (1000, "1000")])
def test_invented_protected_attribute_on_a_frame(monkeypatch, drawn, suffix):
    monkeypatch.setattr(random, "randint", lambda a, b: drawn)
    df = small()
    before = df.copy()
    ld = loader(df, bias_params=BiasParams(None, "x", "z", 1, 0), cat_col=["b", "p"],
                cont_col=["a", "c"])
    name = "protected_feature" + suffix
    assert ld.natural_bias_params == BiasParams(name, "A", "B", 1, 0)
    assert ld.bias_params is ld.natural_bias_params
    pd.testing.assert_frame_equal(df, before)
    ds = ld.initial_dataset
    assert list(ds.col["features_col"]) == ["a", "p", "b", "c"]
    assert list(ds.col["cat_col"]) == ["b", "p"] and list(ds.col["cont_col"]) == ["a", "c"]
    assert set(ds.protected_train) | set(ds.protected_valid) <= {"A", "B"}


def test_invented_protected_attribute_is_drawn_from_the_global_generators():
    df = small(200)

    def build():
        random.seed(5)
        np.random.seed(5)
        return loader(df.to_numpy(), bias_params=BiasParams("", "x", "z", 1, 0))

    a, b = build(), build()
    assert a.bias_params.protected == b.bias_params.protected
    np.testing.assert_array_equal(a.initial_dataset.protected_train,
                                  b.initial_dataset.protected_train)
    ds = a.initial_dataset
    assert ds.x_train.dtype == object and ds.x_train.shape[1] == 4
    assert set(ds.protected_train) == {"A", "B"}
    assert list(ds.col["features_col"]) == ["a", "p", "b", "c"]


def test_invented_attribute_is_encoded_with_the_table():
    ld = loader(bias_params=BiasParams(None, "x", "z", 1, 0), cat_col=["p", "b", "y"],
                cont_col=["a", "c"], transforms=[EncodeLabels])
    assert ld.bias_params[1:] == (0, 1, 1, 0)
    assert set(ld.initial_dataset.protected_train) <= {0, 1}


# ---- outcome labels and transforms ---------------------------------------------------------

def test_outcome_labels_are_checked_on_the_raw_column():
    df = small()
    with pytest.raises(ValueError, match="positive outcome label 1 not found"):
        # After EncodeLabels the codes would hold 1, but the raw column holds "m"/"f" only.
        loader(df, label="p", bias_params=BiasParams("b", "u", "v", 1, 0), transforms=[EncodeLabels],
               cat_col=["p", "b", "y"], cont_col=["a", "c"])


@pytest.mark.parametrize("params, label, told", [
    (P._replace(positive_outcome_label="1"), "y",
     "'bias_params' positive outcome label 1 not found in y.*The value is given as text "
     r"\('1'\), but the column y holds numbers\.$"),
    (P._replace(negative_outcome_label="0"), "y",
     "'bias_params' negative outcome label 0 not found in y.*The value is given as text "
     r"\('0'\), but the column y holds numbers\.$"),
    (BiasParams("b", "u", "v", 1, 0), "p",
     "'bias_params' positive outcome label 1 not found in p.*The value is given as a number "
     r"\(1, int\), but the column p holds text\.$"),
])
def test_an_outcome_label_of_the_other_kind_than_its_column_names_both(params, label, told):
    with pytest.raises(ValueError, match=told):
        loader(label=label, bias_params=params)


def test_array_label_named_twice_uses_the_first_column():
    data = np.array([[1, 0, 5], [0, 9, 5], [1, 9, 6], [0, 0, 6]])
    with pytest.raises(ValueError, match="negative outcome label 9 not found"):
        DatasetLoader(data, "y", ["y", "y", "p"], bias_params=BiasParams("p", 5, 6, 1, 9),
                      train_valid_test_splits=[[0, 1], [2], [3]])


ENCODE = dict(cat_col=["p", "b", "y"], cont_col=["a", "c"])


@pytest.mark.parametrize("transforms", [[EncodeLabels], [Dropna, EncodeLabels],
                                        [EncodeLabels(), Dropna]])
def test_the_last_encoder_returned_is_kept(transforms):
    ld = loader(transforms=transforms, **ENCODE)
    assert list(ld.encoder) == ["p", "b", "y"]
    assert ld.natural_bias_params is P
    assert ld.bias_params == BiasParams("p", 1, 0, 1, 0)
    assert isinstance(ld.encoder["p"], LabelEncoder)


def test_numbers_are_encoded_by_their_text_form():
    # The label column holds 0 and 1; its encoder was fitted on "0" and "1".
    ld = loader(transforms=[EncodeLabels], **ENCODE)
    assert ld.encoder["y"].classes_.tolist() == ["0", "1"]
    assert ld.bias_params.positive_outcome_label == 1


def label_as(kind, rows=20):
    """small() with its 0/1 label column y as `kind` ("int", "float", "bool" or "many": the
    integers 0 to 11)."""
    df = small(rows)
    if kind == "many":
        return df.assign(y=np.arange(rows) % 12)
    return df.assign(y=df["y"].astype(kind))


@pytest.mark.parametrize("kind, outcomes, told", [
    # Equal to a cell of the column, but not the text form the encoder knows the cells by.
    ("int", (1, 0.0), r"negative outcome label 0\.0 not found in y\..*The value is given as "
     r"0\.0 \(float\), but the column y holds the int64 values 0, 1\.$"),
    ("int", (True, 0), r"positive outcome label True not found in y\..*The value is given as "
     r"True \(bool\), but the column y holds the int64 values 0, 1\.$"),
    ("int", (1, np.float64(0)), r"negative outcome label 0\.0 .* given as 0\.0 \(float64\)"),
    ("float", (1, 0.0), r"positive outcome label 1 not found in y\..*The value is given as 1 "
     r"\(int\), but the column y holds the float64 values 0\.0, 1\.0\.$"),
    ("bool", (1, False), r"positive outcome label 1 .* given as 1 \(int\), but the column y "
     r"holds the bool values False, True\.$"),
    ("many", (1.0, 0), r"given as 1\.0 \(float\), but the column y holds 12 distinct int64 "
     r"values, among them 0, 1, 2, 3, 4, 5, 6, 7, 8, 9\.$"),
    # What the encoder knows is taken and encoded.
    ("int", (np.int64(1), np.int64(0)), None),
    ("float", (1.0, np.float64(0)), None),
    ("bool", (True, np.bool_(False)), None),
])
def test_an_outcome_label_the_encoder_does_not_know_names_the_column_values(kind, outcomes,
                                                                           told):
    params = P._replace(positive_outcome_label=outcomes[0], negative_outcome_label=outcomes[1])
    if told is None:
        ld = loader(label_as(kind), bias_params=params, transforms=[EncodeLabels], **ENCODE)
        assert ld.bias_params[3:] == (1, 0)
        return
    with pytest.raises(ValueError, match=told) as caught:
        loader(label_as(kind), bias_params=params, transforms=[EncodeLabels], **ENCODE)
    assert "previously unseen labels" in str(caught.value.__context__)
    # Without an encoder the values are compared as they are, and kept.
    assert loader(label_as(kind), bias_params=params, **ENCODE).bias_params is params

@pytest.mark.parametrize("which", ["privileged", "unprivileged"])
def test_a_group_value_absent_from_the_protected_column_is_named(which):
    with pytest.raises(ValueError) as caught:
        loader(bias_params=P._replace(**{which: "x"}), transforms=[EncodeLabels], **ENCODE)
    assert str(caught.value) == ("'bias_params' " + which + " value 'x' not found in the "
                                 "protected column 'p'." + GAP35 +
                                 "Please pass in a valid value for the debiasing analysis.")
    assert "previously unseen labels" in str(caught.value.__context__)


def test_without_an_encoder_the_bias_parameters_stay_raw():
    for transforms in (None, [], [Dropna]):
        ld = loader(transforms=transforms, **ENCODE)
        assert ld.encoder is None and ld.bias_params is ld.natural_bias_params is P


def approvals(rows, numeric):
    """A table of `rows` rows: label "approved" and protected "female", the one named in
    `numeric` holding 0/1 numbers and the other text, a column of numbers and one of text."""
    rng = np.random.default_rng(rows)
    return pd.DataFrame({
        "income": rng.normal(size=rows),
        "female": rng.integers(0, 2, rows) if numeric == "female" else rng.choice(["m", "f"], rows),
        "region": rng.choice(["n", "s", "e"], rows),
        "approved": rng.integers(0, 2, rows) if numeric == "approved" else rng.choice(["y", "n"],
                                                                                       rows)})


APPROVALS = {"approved": BiasParams("female", "m", "f", 1, 0),
             "female": BiasParams("female", 0, 1, "y", "n")}


@pytest.mark.parametrize("column, role", [("approved", "label"), ("female", "protected")])
def test_a_two_valued_column_typed_continuous_is_named_with_what_to_do(column, role):
    # Two values in 2,000 rows or fewer: the typing makes a column of numbers continuous, and
    # EncodeLabels has no encoder for it.
    frame, bias = approvals(1500, column), APPROVALS[column]
    with pytest.raises(KeyError) as caught:
        dataset_loader_from_pandas(frame, "approved", bias_params=bias, transforms=[EncodeLabels])
    told = caught.value.args[0]
    assert told.startswith("the %s column '%s' has no encoder" % (role, column))
    assert "the loader typed it continuous (2 distinct values in 1,500 rows;" in told
    assert "with '%s' in cat_col, or, for a table of numbers only, leave out EncodeLabels" % (
        column) in told
    assert isinstance(caught.value.__context__, KeyError)

    # Listed in a cont_col of the caller's: said so.
    kinds = dict(cat_col=["region"] + [c for c in ("female", "approved") if c != column],
                 cont_col=["income", column])
    with pytest.raises(KeyError, match="cont_col lists it, and EncodeLabels encodes only the "
                                       "columns of cat_col. Move it to cat_col"):
        dataset_loader_from_pandas(frame, "approved", bias_params=bias,
                                   transforms=[EncodeLabels], **kinds)

    # Both ways out work.
    kinds = dict(cat_col=["region", "female", "approved"], cont_col=["income"])
    ld = dataset_loader_from_pandas(frame, "approved", bias_params=bias,
                                    transforms=[EncodeLabels], **kinds)
    assert sorted(ld.encoder) == ["approved", "female", "region"]
    numbers = frame.drop(columns="region").replace({"m": 0, "f": 1, "y": 1, "n": 0})
    numbers = numbers.astype({"female": int, "approved": int})
    raw = BiasParams("female", 0, 1, 1, 0)
    assert dataset_loader_from_pandas(numbers, "approved", bias_params=raw).encoder is None


def test_transform_results_must_be_pairs():
    class Bad:
        @staticmethod
        def encode(**kwargs):
            return kwargs["data"], None, None

    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        loader(transforms=[Bad])
    with pytest.raises(KeyError):
        loader(transforms=[EncodeLabels], cat_col=["b", "y"], cont_col=["a", "c", "p"])


# ---- splitting and assembly ----------------------------------------------------------------

def test_assembled_arrays_follow_the_split_positions(adult):
    ld = dataset_loader_from_pandas(adult, "income", bias_params=SEX, transforms=[EncodeLabels],
                                    name="adult")
    # The same table and encoding, done by hand.
    cat, _ = ld.initial_dataset.col["cat_col"], None
    encoded = adult.copy()
    for c in list(cat) + ["sex", "income"]:
        encoded[c] = LabelEncoder().fit_transform(adult[c].astype(str))
    table = encoded.to_numpy()
    train, valid, test = split_dataset(table, [0.6, 0.2, 0.2], 2)
    features = [i for i, c in enumerate(adult.columns) if c not in ("sex", "income")]
    p, y = list(adult.columns).index("sex"), list(adult.columns).index("income")
    ds = ld.initial_dataset
    for rows, x_, y_, p_ in [(train, ds.x_train, ds.y_train, ds.protected_train),
                             (valid, ds.x_valid, ds.y_valid, ds.protected_valid),
                             (test, *ld.test_data)]:
        np.testing.assert_array_equal(x_, table[list(rows)][:, features])
        np.testing.assert_array_equal(y_, table[list(rows), y])
        np.testing.assert_array_equal(p_, table[list(rows), p])
    assert ld.bias_params == BiasParams("sex", 1, 0, 1, 0)
    assert ds.name == "adult" and ld.splits == [0.6, 0.2, 0.2]
    assert list(ds.col["features_col"]) == [adult.columns[i] for i in features]
    assert "sex" not in ds.col["cat_col"] and "income" not in ds.col["cat_col"]


def test_object_tables_are_split_the_same_way(adult):
    part = adult.iloc[:500]
    ld = dataset_loader_from_pandas(part, "income", bias_params=SEX, random_seed=9)
    table = part.to_numpy()
    train, valid, test = split_dataset(table, [0.6, 0.2, 0.2], 9)
    ds = ld.initial_dataset
    assert ds.x_train.dtype == object and ld.encoder is None
    np.testing.assert_array_equal(ds.x_train, table[list(train)][:, [i for i in range(15)
                                                                     if i not in (9, 14)]])
    np.testing.assert_array_equal(ld.test_data[1], table[list(test), 14])
    assert ld.bias_params is SEX


def typed_frame(kinds):
    rng = np.random.default_rng(1)
    columns = {f"c{i}": rng.integers(0, 100, 12).astype(k) for i, k in enumerate(kinds)}
    columns["p"] = np.tile([0, 1], 6).astype(kinds[0])
    columns["y"] = np.tile([1, 1, 0], 4).astype(kinds[-1])
    return pd.DataFrame(columns)


@pytest.mark.parametrize("kinds", [
    ["float64", "int64", "float32", "uint8", "int16", "uint64"],
    ["int32", "int32"],
    ["float32", "int8"],
    ["float64", "bool"],
    [">f8", "float64"],
], ids=str)
def test_any_table_gives_what_numpy_selection_gives(kinds):
    df = typed_frame(kinds)
    rows = [[5, 0, 11, -2], [3, 3], [7]]
    ld = DatasetLoader(df, "y", df.columns, bias_params=BiasParams("p", 1, 0, 1, 0),
                       train_valid_test_splits=rows)
    table = np.asarray(df)
    features = list(range(len(kinds)))
    got = [(ld.initial_dataset.x_train, ld.initial_dataset.y_train),
           (ld.initial_dataset.x_valid, ld.initial_dataset.protected_valid),
           (ld.test_data[0], ld.test_data[1])]
    want = [(table[rows[0]][:, features], table[rows[0], -1]),
            (table[rows[1]][:, features], table[rows[1], -2]),
            (table[rows[2]][:, features], table[rows[2], -1])]
    for (gx, gv), (wx, wv) in zip(got, want):
        assert gx.dtype == wx.dtype and gv.dtype == wv.dtype
        np.testing.assert_array_equal(gx, wx)
        np.testing.assert_array_equal(gv, wv)


def test_explicit_positions():
    df = small(5)
    ld = loader(df, train_valid_test_splits=[[0, 1, 2], [3], [4]])
    assert ld.splits == [0.6, 0.2, 0.2]
    np.testing.assert_array_equal(ld.initial_dataset.x_train[:, 0], df["a"][:3])
    assert ld.test_data[2].tolist() == [df["p"][4]]

    ld = loader(df, train_valid_test_splits=[[4, 0], np.array([0]), ()])
    assert ld.splits == pytest.approx([2 / 3, 1 / 3, 0.0])
    assert ld.initial_dataset.x_train[:, 2].tolist() == [40, 0]
    assert ld.test_data[0].shape == (0, 3)
    assert loader(df, train_valid_test_splits=[[-1], [0], [1]]).initial_dataset.y_train[0] == 0


@pytest.mark.parametrize("splits, error, message", [
    ([], IndexError, None),
    ([[0], [1]], ValueError, r"not enough values to unpack \(expected 3, got 2\)"),
    ([[0], [1], [2], [3]], ValueError, r"too many values to unpack \(expected 3\)"),
    ([[], [], []], ZeroDivisionError, None),
    ([[0], 5, [2]], TypeError, None),
    ([[0, 5], [1], [2]], IndexError, "index 5 is out of bounds for axis 0 with size 5"),
    ([[0, -6], [1], [2]], IndexError, "index -6 is out of bounds for axis 0 with size 5"),
])
def test_bad_explicit_positions(splits, error, message):
    with pytest.raises(error, match=message):
        loader(small(5), train_valid_test_splits=splits)


def test_fractions():
    df = small(100)
    ld = loader(df, train_valid_test_splits=(0.7, 0.15, 0.15))
    assert ld.splits == (0.7, 0.15, 0.15) and type(ld.splits) is tuple
    assert len(ld.initial_dataset.x_valid) == 16 and len(ld.test_data[0]) == 15
    assert loader(df, train_valid_test_splits=[0.5, 0.2, 0.2]).splits == [0.5, 0.2, 0.2]
    last = loader(df, train_valid_test_splits=[0.8, 0.2, 0])
    assert last.test_data[0].shape == (1, 3) and last.test_data[0][0, 2] == 990
    a, b = loader(df), loader(df)
    a.splits.append(1)
    assert b.splits == [0.6, 0.2, 0.2]
    with pytest.raises(TypeError):  # a tuple first: proportions, which these are not
        loader(df, train_valid_test_splits=((0, 1), (2,), (3,)))


def test_special_columns_leave_the_features_and_the_column_lists():
    df = small(10)
    ld = loader(df, cat_col=["p", "b", "y"], cont_col=["a", "c", "y"],
                train_valid_test_splits=[[0, 1, 2, 3], [4, 5], [6]])
    ds = ld.initial_dataset
    assert list(ds.col["features_col"]) == ["a", "b", "c"]
    assert list(ds.col["cat_col"]) == ["b"] and list(ds.col["cont_col"]) == ["a", "c"]
    assert ds.protected_train.tolist() == ["m", "f", "m", "f"]
    assert ds.y_train.tolist() == [0, 1, 0, 1]
    assert ds.x_train[:, 0].tolist() == df["a"][:4].tolist()


def test_numeric_tables_give_float_labels_and_writable_test_data():
    df = pd.DataFrame({"x": np.linspace(0, 1, 10), "p": [0, 1] * 5, "y": [1, 0] * 5})
    ld = DatasetLoader(df, "y", df.columns, bias_params=BiasParams("p", 1, 0, 1, 0))
    ds = ld.initial_dataset
    assert ds.y_train.dtype == np.float64
    ld.test_data[0][0, 0] = 42.0
    assert not ds.x_train.flags.writeable and 42.0 not in ds.x_train
    assert ld.history == [ds.get_dataset_history()] and ld.history[0] is ds.history
    assert ds.history[0][1] is None


# ---- the class: accessors, repaired datasets, pickling -------------------------------------

def repaired(parent, name):
    return Dataset(x_train=parent.x_train.copy(), y_train=parent.y_train.copy(),
                   protected_train=parent.protected_train.copy(), x_valid=parent.x_valid,
                   y_valid=parent.y_valid, protected_valid=parent.protected_valid,
                   col=parent.col, history=parent.history, name=name)


def test_repaired_datasets_and_history():
    ld = loader()
    assert list(vars(ld)) == ["label", "random_seed", "encoder", "natural_bias_params",
                              "bias_params", "splits", "initial_dataset", "history",
                              "test_data", "repaired_datasets"]
    assert ld.get_initial_dataset() is ld.initial_dataset
    assert ld.get_test_data() is ld.test_data
    assert list(ld.get_all_repaired_dataset()) == []
    with pytest.raises(IndexError):
        ld.get_latest_repaired_dataset()
    first = repaired(ld.initial_dataset, "r1")
    ld.insert_repaired_dataset(first)
    walk = ld.get_all_repaired_dataset()
    assert next(walk) is first
    second = repaired(first, "r2")
    ld.insert_repaired_dataset(second)
    assert next(walk) is second  # the iterator walks the live list
    assert ld.get_latest_repaired_dataset() is second
    assert len(ld.history) == 3 and ld.history[2] is second.history
    assert len(second.history) == 3
    with pytest.raises(AttributeError):
        ld.insert_repaired_dataset("not a dataset")
    assert len(ld.repaired_datasets) == 3 and len(ld.history) == 3


def test_pickled_loader_leaves_its_data_behind():
    ld = loader(transforms=[EncodeLabels], **ENCODE)
    ld.note = "kept"
    back = pickle.loads(pickle.dumps(ld))
    for key in ("label", "random_seed", "natural_bias_params", "bias_params", "splits", "note"):
        assert getattr(back, key) == getattr(ld, key)
    assert list(back.encoder) == list(ld.encoder)
    assert back.encoder["b"].classes_.tolist() == ["u", "v", "w"]
    for key in ("initial_dataset", "test_data", "repaired_datasets", "history"):
        assert getattr(back, key) is None
    assert ld.initial_dataset is not None and ld.history
    assert back.get_initial_dataset() is None
    with pytest.raises(TypeError):
        back.get_all_repaired_dataset()
    with pytest.raises(TypeError):
        back.get_latest_repaired_dataset()
    assert DatasetLoader.__getstate__.__doc__ == "Create a state for pickling this loader"


class Tagged(DatasetLoader):
    def __init__(self, *args, **kwargs):
        self.tag = "t"
        super().__init__(*args, **kwargs)


def test_subclass_sets_attributes_before_the_base_constructor():
    ld = Tagged(small(), "y", list(small().columns), bias_params=P)
    assert ld.tag == "t" and ld.initial_dataset is not None
    assert pickle.loads(pickle.dumps(ld)).tag == "t"


# ---- factories -----------------------------------------------------------------------------

def test_from_pandas():
    df = small()
    ld = dataset_loader_from_pandas(df, "y", bias_params=P, sep=";")
    assert ld.random_seed == 2
    assert list(ld.initial_dataset.col["features_col"]) == ["a", "b", "c"]
    with pytest.raises(TypeError, match="'data' must be a Pandas DataFrame object"):
        dataset_loader_from_pandas(df.to_numpy(), "y", bias_params=P)


def test_from_csv(tmp_path):
    small().to_csv(tmp_path / "t.csv", sep=";", index=False)
    ld = dataset_loader_from_csv(str(tmp_path / "t.csv"), "y", bias_params=P, sep=";",
                                 random_seed=4)
    assert ld.random_seed == 4 and ld.initial_dataset.x_train.shape == (12, 3)
    with pytest.raises(ValueError, match="'filepath' must be a valid file path to a csv file"):
        dataset_loader_from_csv("", "y", bias_params=P)
    with pytest.raises(FileNotFoundError):
        dataset_loader_from_csv(str(tmp_path / "missing.csv"), "y", bias_params=P)
    with pytest.raises(TypeError):
        dataset_loader_from_csv(str(tmp_path / "t.csv"), "y", bias_params=P, no_such_option=1)


def test_adult_sample_end_to_end(adult):
    ld = dataset_loader_from_pandas(adult, "income",
                                    bias_params=BiasParams("race", "White", "Black", ">50K",
                                                           "<=50K"),
                                    transforms=[EncodeLabels, Dropna])
    assert ld.bias_params == BiasParams("race", 4, 2, 1, 0)
    ds = ld.initial_dataset
    assert ds.x_train.shape == (18096, 13) and len(ld.test_data[0]) == 6033
    assert set(np.unique(ds.y_train)) == {0, 1}
