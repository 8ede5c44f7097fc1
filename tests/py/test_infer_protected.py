"""kelo_core.pipelines.infer_protected_pipeline: the naive-Bayes inference of a missing
protected attribute (against a straightforward reference) and the data pipeline that runs it
first."""
import logging
import math
from collections import Counter

import numpy as np
import pytest
from sklearn.preprocessing import LabelEncoder

from kelo_core import (BiasParams, Dataset, DefaultLogisticRegression,
                       InferProtectedDataPipeline, Store, true_pos_rate)
from kelo_core.pipeline import PipelineState
from kelo_core.pipelines.infer_protected_pipeline import ProtectedInferenceStep
from kelo_core.pipelines.steps import (BinningStep, CalculateMetricsStep, DataPipelineKPIsStep,
                                       FitModelStep)

from conftest import StubProject

LOG = logging.getLogger("kelo_core.pipeline.test-infer")
OLD = BiasParams("p", "A", "B", 1, 0)
LOOKUP = {0: (0.7, 0.2), 1: (0.2, 0.3), 2: (0.1, 0.5)}


def reference(key_train, key_valid, linked_train, linked_valid, lookup, decode=None,
              priors=(0.5, 0.5)):
    """The record-by-record rule, written the plain way: every key compared with all rows."""
    keys = np.concatenate([key_train, key_valid])
    linked = np.concatenate([linked_train, linked_valid])
    out = np.full(len(keys), -1)
    for k in np.unique(keys):
        where = keys == k
        counts = Counter(linked[where])
        if decode is not None:
            counts = {decode.inverse_transform([int(v)])[0]: n for v, n in counts.items()}
        s0, s1 = np.log(priors[0]), np.log(priors[1])
        for u, n in counts.items():
            s0 += np.log(lookup[u][0]) * n
            s1 += np.log(lookup[u][1]) * n
        out[where] = 0 if s0 >= s1 else 1
    return out[:len(key_train)], out[len(key_train):]


def make_dataset(linked, key=None, n_train=None, protected=None):
    linked = np.asarray(linked, dtype=float)
    n = len(linked)
    n_train = n * 2 // 3 if n_train is None else n_train
    columns = [linked] if key is None else [linked, np.asarray(key, dtype=float)]
    x = np.column_stack(columns)
    protected = np.full(n, 9) if protected is None else np.asarray(protected)
    names = ["linked"] if key is None else ["linked", "key"]
    col = {"features_col": np.array(names), "cat_col": ["linked"], "cont_col": []}
    y = np.arange(n) % 2
    return Dataset(x_train=x[:n_train], y_train=y[:n_train], protected_train=protected[:n_train],
                   x_valid=x[n_train:], y_valid=y[n_train:], protected_valid=protected[n_train:],
                   col=col)


class StandIn:
    def __init__(self, ds, encoder=None):
        self.store = Store()
        self.store.dataset = ds
        self.store.bias_params = OLD
        self.store.encoder = encoder


def infer(ds, lookup=LOOKUP, key=None, encoder=None, **settings):
    pipeline = StandIn(ds, encoder)
    ProtectedInferenceStep("race", "linked", lookup, key, **settings).execute(LOG, pipeline)
    return pipeline.store


@pytest.mark.parametrize("with_key,encoded", [(False, False), (True, False), (True, True)])
def test_inference_matches_the_reference(with_key, encoded):
    rng = np.random.default_rng(7)
    n = 2000
    linked = rng.integers(0, 3, n).astype(float)
    key = rng.integers(0, 300, n).astype(float) if with_key else None
    ds = make_dataset(linked, key)
    encoder, lookup = None, LOOKUP
    if encoded:
        encoder = {"linked": LabelEncoder().fit(["x", "y", "z"])}
        lookup = {"x": (0.7, 0.2), "y": (0.2, 0.3), "z": (0.1, 0.5)}
    store = infer(ds, lookup, "key" if with_key else None, encoder, class0_prior=0.4,
                  class1_prior=0.6)
    if with_key:
        keys = (ds.x_train[:, 1], ds.x_valid[:, 1])
    else:
        keys = (np.arange(len(ds.x_train)), len(ds.x_train) + np.arange(len(ds.x_valid)))
    expect = reference(*keys, ds.x_train[:, 0], ds.x_valid[:, 0], lookup,
                       encoder["linked"] if encoded else None, priors=(0.4, 0.6))
    assert list(ds.protected_train) == list(expect[0])
    assert list(ds.protected_valid) == list(expect[1])
    assert not ds.protected_train.flags.writeable and not ds.protected_valid.flags.writeable
    assert store.bias_params == BiasParams("race", 0, 1, 1, 0)


@pytest.mark.parametrize("lookup,expected", [
    ({0: (0.3, 0.3)}, 0),                         # a tie goes to class 0
    ({0: (0.3, 0.0)}, 0),                         # impossible under class 1
    ({0: (0.0, 0.0)}, 0),                         # both minus infinity: a tie
    ({0: (0.0, 0.4)}, 1),                         # impossible under class 0
    ({0: (-0.1, 0.4)}, 1),                        # not-a-number compares false
    ({0: (0.4, 0.6)}, 1),
])
def test_single_row_records(lookup, expected):
    ds = make_dataset([0.0, 0.0, 0.0], n_train=2)
    with np.errstate(all="ignore"):
        infer(ds, lookup)
    assert list(ds.protected_train) + list(ds.protected_valid) == [expected] * 3


def test_rows_of_one_key_pool_their_evidence_across_training_and_validation():
    # Key 1: two rows of value 0 and one of value 1 -> ln .5 + 2 ln .6 + ln .1 (class 0)
    # against ln .5 + 2 ln .4 + ln .9 (class 1): class 1. Key 2, only among the validation
    # rows, has two rows of value 0: class 0.
    # A NaN key equals no key: its row keeps its value.
    ds = make_dataset([0, 1, 0, 0, 0, 0], key=[1, 1, np.nan, 1, 2, 2], n_train=3)
    infer(ds, {0: (0.6, 0.4), 1: (0.1, 0.9)}, key="key")
    assert list(ds.protected_train) == [1, 1, 9]
    assert list(ds.protected_valid) == [1, 0, 0]


@pytest.mark.parametrize("privileged,unprivileged", [(0, 1), (1, 0), (5, 0)])
def test_bias_parameters_name_the_inferred_attribute(privileged, unprivileged, caplog):
    ds = make_dataset([0, 1, 2])
    with caplog.at_level(logging.INFO, logger=LOG.name):
        store = infer(ds, key="", privileged_class=privileged)
    assert store.bias_params == BiasParams("race", privileged, unprivileged, 1, 0)
    assert caplog.records[0].getMessage() == 'Infering protected feature "race" using feature "linked"'


@pytest.mark.parametrize("lookup,encoder,error", [
    ({0: (0.5, 0.5), 1: (0.5, 0.5)}, None, KeyError),   # the value 2 has no likelihoods
    (None, None, TypeError),
    (LOOKUP, "missing", AttributeError),
])
def test_a_failed_inference_writes_nothing_and_leaves_the_arrays_read_only(lookup, encoder, error):
    ds = make_dataset([0, 1, 2, 0, 1, 2])
    pipeline = StandIn(ds)
    if encoder == "missing":
        pipeline.store = Store()
        pipeline.store.dataset = ds
        pipeline.store.bias_params = OLD
    with pytest.raises(error):
        ProtectedInferenceStep("race", "linked", lookup).execute(LOG, pipeline)
    assert list(ds.protected_train) == [9] * 4 and list(ds.protected_valid) == [9] * 2
    assert not ds.protected_train.flags.writeable and not ds.protected_valid.flags.writeable
    assert pipeline.store.bias_params is OLD


def test_text_protected_arrays_are_refused_before_anything_is_written():
    ds = make_dataset([0, 1, 2], protected=np.array(["A", "B", "A"]))
    with pytest.raises(TypeError, match="protected_train of dtype <U1"):
        infer(ds)
    assert list(ds.protected_train) == ["A", "B"]


@pytest.mark.parametrize("column", ["nokey", None])
def test_an_unknown_column_is_an_index_error(column):
    ds = make_dataset([0, 1, 2])
    step = ProtectedInferenceStep("race", column or "nolinked", LOOKUP, column)
    with pytest.raises(IndexError):
        step.execute(LOG, StandIn(ds))


def test_a_dataset_without_rows_only_replaces_the_bias_parameters():
    ds = make_dataset([], n_train=0)
    assert infer(ds, encoder=None).bias_params.protected == "race"


# ---- the pipeline -----------------------------------------------------------------------

def rows(n=120, seed=4):
    rng = np.random.default_rng(seed)
    linked = rng.integers(0, 3, n).astype(float)
    group = (linked == 2).astype(int)
    x = np.column_stack([linked, rng.normal(size=n)])
    y = ((x[:, 1] + group) > 0.5).astype(int)
    col = {"features_col": np.array(["linked", "b"]), "cat_col": ["linked"], "cont_col": ["b"]}
    cut = 80
    return Dataset(x_train=x[:cut], y_train=y[:cut], protected_train=np.zeros(cut, int),
                   x_valid=x[cut:], y_valid=y[cut:], protected_valid=np.zeros(n - cut, int),
                   col=col)


def build(stub, **kwargs):
    kwargs.setdefault("dataset", rows())
    kwargs.setdefault("bias_params", BiasParams("old", 1, 0, 1, 0))
    kwargs.setdefault("infer_feature", "race")
    kwargs.setdefault("linked_feature", "linked")
    kwargs.setdefault("feature_prob_lookup", LOOKUP)
    p = InferProtectedDataPipeline(project=stub, record_to_db=False,
                                   model=DefaultLogisticRegression(), **kwargs)
    p.store.encoder = None  # built from a dataset, the store holds no encoder mapping
    return p


@pytest.mark.parametrize("missing,message", [
    (dict(infer_feature=None, linked_feature="", feature_prob_lookup={}),
     "infer_feature must be specified."),
    (dict(linked_feature=""), "linked_feature must be specified."),
    (dict(feature_prob_lookup={}), r"feature_prob_lookup \(linked likelihoods\) must be specified."),
    (dict(dataset=None), "A DataPipeline object needs a Dataset or a Dataset Loader"),
])
def test_construction_checks_in_order(project, missing, message):
    with pytest.raises(ValueError, match=message):
        build(project, **missing)


def test_construction_keeps_the_inference_inputs(project):
    p = build(project, data_key_column=None, privileged_class=1)
    assert (p.store.infer_feature, p.store.linked_feature, p.store.feature_lookup_probs,
            p.store.data_key_column) == ("race", "linked", LOOKUP, None)
    assert p.privileged_class == 1 and not hasattr(p.store, "privileged_class")
    assert p.TYPE == "infer-protected" and p.name.startswith("InferProtectedPipeline")
    assert InferProtectedDataPipeline.__doc__ == "The Data Pipeline"
    assert p.store.tags == ["data pipeline"]
    with pytest.raises(TypeError):
        build(project, unknown=1)


class KpiProject(StubProject):
    def update_kpis(self, **kwargs):
        self.kpis = kwargs


def test_run_infers_first_and_measures_the_inferred_groups(project):
    p = build(KpiProject(), privileged_class=1)
    p.run()
    assert p.state == PipelineState.COMPLETE
    kinds = [type(s) for s in p.steps]
    assert kinds == [ProtectedInferenceStep, FitModelStep, CalculateMetricsStep,
                     DataPipelineKPIsStep, BinningStep]
    inference, metric_step = p.steps[0], p.steps[2]
    assert inference.privileged_class == 1 and inference.key_feature is None
    assert metric_step.bias_params == BiasParams("race", 1, 0, 1, 0) == p.store.bias_params
    ds = p.store.dataset
    assert set(ds.protected_valid) == {0, 1}
    # The group metrics split the validation rows by the inferred classes.
    pred = p.model.predict(ds.x_valid)
    mask = ds.protected_valid == 1
    expected = true_pos_rate(pred=pred[mask], label=ds.y_valid[mask],
                             positive_outcome_label=1)["true_pos_rate"]
    assert p.store.protected_metrics[p.name][0]["true_pos_rate"][1] == expected
    p.run()
    assert len(p.steps) == 5


def test_given_steps_run_unchanged_and_a_failing_inference_fails_the_run(project):
    class Marker(FitModelStep):
        pass
    given = [Marker(None, None)]
    p = build(project, steps=given)
    p.init_steps()
    assert p.steps is given
    bad = build(project, feature_prob_lookup={0: (0.5, 0.5)})
    del bad.store.encoder  # not even an encoder mapping
    bad.run()
    assert bad.state == PipelineState.FAILED
    assert not bad.store.dataset.protected_train.flags.writeable
