"""kelo_core.dataset.Dataset: frozen arrays, id, checksums, lineage and getters."""
import pickle
import uuid

import numpy as np
import pytest

from kelo_core.dataset import Dataset

COL = {"features_col": np.array(["a", "b", "a"]), "cat_col": np.array(["b"]),
       "cont_col": np.array(["a"])}


def arrays(seed=0):
    rng = np.random.default_rng(seed)
    return dict(x_train=rng.normal(size=(6, 3)), y_train=rng.integers(0, 2, 6),
                protected_train=np.array(list("ABABAB")), x_valid=rng.normal(size=(2, 3)),
                y_valid=np.array([0, 1]), protected_valid=np.array(["A", "B"]))


def test_construction_freezes_the_callers_arrays_and_records_itself():
    given = arrays()
    ds = Dataset(**given, col=COL)
    for key, arr in given.items():
        assert getattr(ds, key) is arr and not arr.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        given["y_valid"][0] = 5
    assert ds.col is COL and ds.name is None and ds.distances_train is None
    assert isinstance(ds.id, uuid.UUID) and ds.id.version == 4
    assert list(ds.checksum) == ["x_train", "y_train", "protected_train", "x_valid", "y_valid",
                                 "protected_valid"]
    assert all(type(v) is int and -2**63 <= v < 2**63 for v in ds.checksum.values())
    assert ds.history == [(ds.id, None, ds.checksum)] and ds.history[-1][2] is ds.checksum
    assert list(vars(ds)) == ["x_train", "y_train", "protected_train", "x_valid", "y_valid",
                              "protected_valid", "col", "distances_train", "indices_train",
                              "distances_valid", "indices_valid", "name", "id", "checksum",
                              "history"]


def test_checksums_follow_the_bytes_only():
    a, b = Dataset(**arrays(1), col=COL), Dataset(**arrays(1), col=COL)
    assert a.checksum == b.checksum and a.id != b.id
    c = Dataset(**arrays(2), col=COL)
    assert c.checksum["x_train"] != a.checksum["x_train"]
    assert c.checksum["y_valid"] == a.checksum["y_valid"]
    # Same bytes in another shape, and a strided view against its row-major copy.
    base = np.arange(12.0).reshape(3, 4)

    def rows(n):  # labels and groups for n rows
        return dict(y_train=np.zeros(n), protected_train=np.zeros(n))

    valid = dict(y_valid=np.zeros(3), protected_valid=np.zeros(3))
    given = dict(arrays(), x_train=base.reshape(4, 3).copy(), x_valid=base[:, ::2], **valid)
    d = Dataset(**dict(given, **rows(4)), col=COL)
    e = Dataset(**dict(given, x_train=base.copy(), x_valid=np.ascontiguousarray(base[:, ::2]),
                       **rows(3)), col=COL)
    assert d.checksum["x_train"] == e.checksum["x_train"]
    assert d.checksum["x_valid"] == e.checksum["x_valid"]


def test_history_is_copied_and_extended():
    parent = Dataset(**arrays(), col=COL, name="parent")
    child = Dataset(**arrays(3), col=parent.col, history=parent.history, name="child")
    assert len(parent.history) == 1 and len(child.history) == 2
    assert child.history[0] is parent.history[0]
    assert child.history[1] == (child.id, "child", child.checksum)
    with pytest.raises(AttributeError):
        Dataset(**arrays(), col=COL, history=())


@pytest.mark.parametrize("missing", ["col", "x_train", "x_valid"])
def test_required_arguments_fail_with_a_bare_assertion(missing):
    kwargs = dict(arrays(), col=COL)
    kwargs[missing] = None
    with pytest.raises(AssertionError) as err:
        Dataset(**kwargs)
    assert str(err.value) == ""
    # col is asserted first.
    with pytest.raises(AssertionError):
        Dataset(y_train=np.zeros(2))


@pytest.mark.parametrize("key, value", [("y_train", None), ("protected_valid", [1, 2])])
def test_arrays_that_are_not_arrays_are_refused_before_anything_is_frozen(key, value):
    given = arrays()
    with pytest.raises(TypeError, match=f"'{key}' must be a numpy array"):
        Dataset(**dict(given, **{key: value}), col=COL)
    assert all(arr.flags.writeable for k, arr in given.items() if k != key)


TRAIN_ROWS = "x_train, y_train and protected_train must have the same number of rows, got "
VALID_ROWS = "x_valid, y_valid and protected_valid must have the same number of rows, got "


@pytest.mark.parametrize("key, rows, message", [
    ("x_train", 1000, TRAIN_ROWS + "1000, 6 and 6"),
    ("y_train", 5, TRAIN_ROWS + "6, 5 and 6"),
    ("protected_train", 0, TRAIN_ROWS + "6, 6 and 0"),
    ("x_valid", 3, VALID_ROWS + "3, 2 and 2"),
    ("y_valid", 1, VALID_ROWS + "2, 1 and 2"),
    ("protected_valid", 4, VALID_ROWS + "2, 2 and 4"),
])
def test_arrays_of_one_split_must_agree_in_rows(key, rows, message):
    given = arrays()
    given[key] = np.resize(given[key], (rows,) + given[key].shape[1:])
    with pytest.raises(ValueError) as err:
        Dataset(**given, col=COL)
    assert str(err.value) == message
    assert all(arr.flags.writeable for arr in given.values())


def test_an_empty_validation_split_is_accepted():
    given = dict(arrays(), x_valid=np.zeros((0, 3)), y_valid=np.zeros(0, dtype=int),
                 protected_valid=np.array([], dtype=str))
    ds = Dataset(**given, col=COL)
    assert ds.x_valid.shape == (0, 3) and len(ds.x_train) == 6


def test_getters_return_the_stored_objects():
    ds = Dataset(**arrays(), col=COL)
    assert ds.get_dataset_column_names() is COL["features_col"]
    assert ds.get_dataset_cat_col() is COL["cat_col"]
    assert ds.get_dataset_cont_col() is COL["cont_col"]
    for key in ("x_train", "y_train", "protected_train", "x_valid", "y_valid",
                "protected_valid", "history", "id", "checksum"):
        assert getattr(ds, "get_dataset_" + key)() is getattr(ds, key)
    train, valid = ds.get_dataset_column("a")  # named twice: the first one
    np.testing.assert_array_equal(train, ds.x_train[:, 0])
    np.testing.assert_array_equal(valid, ds.x_valid[:, 0])
    assert not train.flags.writeable
    np.testing.assert_array_equal(ds.get_dataset_column("b")[0], ds.x_train[:, 1])
    with pytest.raises(IndexError):
        ds.get_dataset_column("nope")
    with pytest.raises(KeyError):
        Dataset(**arrays(), col={}).get_dataset_cat_col()


def test_a_dataset_pickles_and_subclasses():
    ds = Dataset(**arrays(), col=COL, name="n")
    back = pickle.loads(pickle.dumps(ds))
    assert back.id == ds.id and back.checksum == ds.checksum and back.name == "n"
    np.testing.assert_array_equal(back.x_train, ds.x_train)

    class Tagged(Dataset):
        def __init__(self, tag, **kwargs):
            self.tag = tag
            super().__init__(**kwargs)

    t = Tagged("t", **arrays(), col=COL)
    assert t.tag == "t" and len(t.history) == 1
