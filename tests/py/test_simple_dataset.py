import dataclasses
import pickle
import uuid

import numpy as np
import pandas as pd
import pytest

from kelo_core import SimpleDataset, SimpleDatasetBuilder


def arrays(train=3, valid=1, test=2, cols=(4, 4, 4)):
    rng = np.arange(100.0)
    return dict(
        x_train=rng[: train * cols[0]].reshape(train, cols[0]), y_train=np.arange(train),
        x_valid=100 + rng[: valid * cols[1]].reshape(valid, cols[1]), y_valid=10 + np.arange(valid),
        x_test=200 + rng[: test * cols[2]].reshape(test, cols[2]), y_test=20 + np.arange(test))


@pytest.mark.parametrize("cols, names, message", [
    ((4, 4, 4), 3, "Expecting 4 feature names but you provided 3."),
    ((4, 3, 4), 4, "Expecting 4 features in validation array but you provided 3."),
    ((4, 4, 5), 4, "Expecting 4 features in test array but you provided 5."),
    ((4, 3, 5), 3, "Expecting 4 feature names but you provided 3."),  # only the first error
])
def test_construction_checks_column_counts_in_order(cols, names, message):
    with pytest.raises(ValueError) as err:
        SimpleDataset(**arrays(cols=cols), feature_names=list("abcde")[:names])
    assert str(err.value) == message


def test_record_is_frozen_has_its_own_id_and_pickles():
    d = SimpleDataset(**arrays(), feature_names=list("abcd"), name="n")
    other = SimpleDataset(**arrays(), feature_names=list("abcd"))
    assert isinstance(d.id, uuid.UUID) and d.id.version == 4 and d.id != other.id
    with pytest.raises(dataclasses.FrozenInstanceError):
        d.name = "changed"
    assert d.name == "n"
    assert d.categorical_features == [] and d.categorical_features is not other.categorical_features
    back = pickle.loads(pickle.dumps(d))
    assert back.id == d.id and back.name == "n" and np.array_equal(back.x_test, d.x_test)
    assert bool(d)  # the pipeline's truth test of a dataset


def test_getters_stack_training_validation_test_rows():
    d = SimpleDataset(**arrays(), feature_names=["a", "b", "a", "c"], continuous_features=["b"])
    data = d.get_feature_data()
    assert data.shape == (6, 4)
    assert np.array_equal(data[:, 0], [0, 4, 8, 100, 200, 204])
    assert np.array_equal(d.get_target_column(), [0, 1, 2, 10, 20, 21])
    assert np.array_equal(d.get_feature_column("a"), data[:, 0])  # first listing
    assert d.get_continuous_features() is d.continuous_features
    with pytest.raises(ValueError, match="^Unknown feature zz in dataset.$"):
        d.get_feature_column("zz")
    empty = SimpleDataset(**{**arrays(valid=0), "x_valid": np.zeros((0, 4))},
                          feature_names=list("abcd"))
    assert empty.get_feature_data().shape == (5, 4)


def frame(n=100):
    return pd.DataFrame({"a": np.arange(n) % 7, "b": np.linspace(0, 1, n), "y": np.arange(n) % 2})


def builder(n=100):
    df = frame(n)
    return (SimpleDatasetBuilder().add_name("d").add_feature_names(["a", "b"])
            .add_feature_data(df[["a", "b"]].to_numpy()).add_target_name("y")
            .add_target_data(df["y"].to_numpy()))


def test_split_parts_follow_the_split_positions():
    b = builder().add_train_test_valid_splits()
    assert (len(b.train_indx), len(b.valid_indx), len(b.test_indx)) == (60, 20, 20)
    again = builder().add_train_test_valid_splits((6, 2, 2), 2)
    assert [list(p) for p in (again.train_indx, again.valid_indx, again.test_indx)] == \
        [list(p) for p in (b.train_indx, b.valid_indx, b.test_indx)]
    d = b.build()
    assert np.array_equal(d.x_valid, b.feature_data[list(b.valid_indx)])
    assert np.array_equal(d.y_test, b.target_data[list(b.test_indx)])
    with pytest.raises(ZeroDivisionError):
        b.add_train_test_valid_splits((0, 0, 0))


def test_typing_steps_check_names_and_keep_the_complement():
    b = builder()
    b.add_continuous_features(["a"])
    assert b.continuous_features == ["a"] and b.categorical_features == ["b"]
    with pytest.raises(ValueError) as err:
        b.add_continuous_features(["a", "income"])
    assert str(err.value) == "The features {'income'} are not in the set"
    assert b.continuous_features == ["a"] and b.categorical_features == ["b"]
    b.add_categorical_features([])
    assert b.categorical_features == [] and sorted(b.continuous_features) == ["a", "b"]


def test_builder_and_dataset_share_nothing():
    names, data = ["a", "b"], np.ones((4, 2))
    b = SimpleDatasetBuilder().add_feature_names(names).add_feature_data(data)
    names.append("c")
    data[0, 0] = 9
    assert b.feature_names == ["a", "b"] and b.feature_data[0, 0] == 1
    d = b.add_target_data(np.zeros(4)).add_categorical_features(["a"]).build()
    assert (len(d.x_train), len(d.x_test)) == (0, 0)  # no split yet: empty parts
    b.add_feature_names(["z", "w"]).add_categorical_features(["z"])
    b.reset()
    assert d.feature_names == ["a", "b"] and d.categorical_features == ["a"]
    assert b.feature_data is None and b.feature_names == [] and b.target_categorical is True


def test_built_datasets_hold_their_own_name_lists():
    b = builder().add_categorical_features(["a"])
    first, second = b.build(), b.build()
    fields = ("feature_names", "categorical_features", "continuous_features")
    for field in fields:
        assert getattr(first, field) is not getattr(b, field)
        assert getattr(first, field) is not getattr(second, field)
    b.feature_names.append("c")
    b.categorical_features.clear()
    first.get_categorical_features().append("b")
    first.get_continuous_features().clear()
    assert [getattr(second, f) for f in fields] == [["a", "b"], ["a"], ["b"]]
    assert (b.feature_names, b.categorical_features, b.continuous_features) == (
        ["a", "b", "c"], [], ["b"])


NOT_ALIGNED = "feature_data has 48 rows but target_data has %d entries; every feature row " \
              "needs its target"


@pytest.mark.parametrize("targets, split, error, message", [
    (1000, True, ValueError, NOT_ALIGNED % 1000),
    (49, True, ValueError, NOT_ALIGNED % 49),
    (30, False, ValueError, NOT_ALIGNED % 30),
    (30, True, IndexError,  # a split position beyond the targets
     "feature_data has 48 rows but target_data has 30 entries: the split's position 47 is "
     "beyond target_data"),
])
def test_build_refuses_targets_that_do_not_match_the_feature_rows(targets, split, error, message):
    b = builder(48).add_target_data(np.arange(targets) % 2)
    if split:
        b.add_train_test_valid_splits()
    with pytest.raises(error) as err:
        b.build()
    assert str(err.value) == message


@pytest.mark.parametrize("step, arg, error", [
    ("add_feature_data", np.ones(5), ValueError),
    ("add_feature_data", [[1, 2]], TypeError),
    ("add_target_data", np.ones((5, 1)), ValueError),
    ("add_feature_names", ("a", "b"), TypeError),
    ("add_continuous_features", "a", TypeError),
])
def test_unclear_arguments_are_refused(step, arg, error):
    b = builder()
    with pytest.raises(error):
        getattr(b, step)(arg)
    assert b.feature_names == ["a", "b"] and b.feature_data.shape == (100, 2)


def test_build_and_split_need_data():
    with pytest.raises(TypeError):
        SimpleDatasetBuilder().build()
    with pytest.raises(TypeError):
        SimpleDatasetBuilder().add_train_test_valid_splits()
    b = builder().add_train_test_valid_splits()
    b.add_feature_data(np.ones((10, 2)))
    with pytest.raises(IndexError):
        b.build()


def test_from_dataframe_types_columns_and_target():
    df = frame()
    df["t"] = ["1", "2"] * 50
    df["s"] = ["1", "x"] * 50
    b = SimpleDatasetBuilder.from_dataframe(df)
    assert b.target_name == "s" and b.feature_names == ["a", "b", "y", "t"]
    assert b.target_categorical is True and b.name == ""
    assert b.feature_data[:, 3].dtype.kind != "U" and b.feature_data[0, 3] == 1  # text numbers
    b = SimpleDatasetBuilder.from_dataframe(df, target_feature="a")
    assert b.target_name == "a" and b.feature_names == ["b", "y", "t", "s"]
    assert list(b.categorical_features) == ["s"] and b.target_categorical is False
    with pytest.raises(KeyError):
        SimpleDatasetBuilder.from_dataframe(df, target_feature="nope")
    assert df["t"].dtype == object  # the caller's frame is not changed


@pytest.mark.parametrize("n, categorical", [(2000, False), (2001, True)])
def test_binary_target_typing_follows_the_distinct_ratio(n, categorical):
    df = pd.DataFrame({"v": np.arange(n, dtype=float), "y": np.arange(n) % 2})
    assert SimpleDatasetBuilder.from_dataframe(df).target_categorical is categorical
