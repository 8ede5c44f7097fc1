// kelo_core.pipelines.infer_protected_pipeline: supplying a missing two-valued protected
// attribute from a linked feature whose values have known likelihoods under each class.
//
// ProtectedInferenceStep decides every training and validation row with a naive-Bayes rule:
// rows that share a record key (a key column's value, or the row itself without one) pool
// their evidence, score ln(prior) + sum over the record's distinct linked values of
// count * ln(likelihood), and take class 0 on a tie. Records are grouped in the core in
// O(n log n) (a sorted unique pass over the keys, then one counting pass), not by comparing the
// whole key column with every key. Every class is decided before anything is written, so an
// unknown value leaves the dataset as it was, and the protected arrays are read-only again
// whatever happens. InferProtectedDataPipeline is a data pipeline whose default steps begin
// with this step.
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "kelo/segments.hpp"
#include "kelo_core/bind/common.hpp"
#include "kelo_core/pipelines/shared.hpp"

namespace kelo {
namespace {

using i64array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// The bias parameters once the attribute is inferred: the inferred column, its privileged and
// unprivileged class, the outcome labels of `previous`.
py::object inferred_bias_params(py::handle step, py::handle previous) {
  // Builds a new BiasParams each time. Only the outcome labels come from previous; the protected
  // attribute and both classes come from the step. It is used both when the steps are built and
  // after an inference.
  return module("biasparams").attr("BiasParams")(
      "protected"_a = step.attr("inferred_feature"), "privileged"_a = step.attr("privileged_class"),
      "unprivileged"_a = step.attr("unprivileged_class"),
      "positive_outcome_label"_a = previous.attr("positive_outcome_label"),
      "negative_outcome_label"_a = previous.attr("negative_outcome_label"));
}

// The arrays receive the integers 0 and 1. A text or object array, e.g. dtype '<U5', is refused
// here, before any grouping or writing happens.
void refuse_text_arrays(py::handle dataset) {
  for (const char* name : {"protected_train", "protected_valid"}) {
    py::object dtype = import("numpy").attr("asarray")(dataset.attr(name)).attr("dtype");
    const std::string kind = str(dtype.attr("kind"));
    if (kind == "U" || kind == "S" || kind == "O") {
      raise(PyExc_TypeError, std::string("cannot infer the protected attribute into ") + name +
                                 " of dtype " + str(dtype) +
                                 ": the classes 0 and 1 are numbers; give the dataset a numeric "
                                 "protected column");
    }
  }
}

// The record of every row (training rows, then validation rows) as a group number in
// ascending key order, -1 for a row whose key equals nothing (NaN); and the number of keys.
std::pair<i64array, std::size_t> record_groups(py::object self, py::object dataset) {
  py::object np = import("numpy");
  py::object key = self.attr("key_feature");
  if (truthy(key)) {
    // Training and validation columns are joined in that order, so row i of the result is training
    // row i, followed by the validation rows.
    py::tuple columns = dataset.attr("get_dataset_column")(key);
    // Sorted unique keys and, for each row, the index of its key: keys [b, a, b] give [a, b] and
    // [1, 0, 1].
    py::tuple uniq = np.attr("unique")(np.attr("concatenate")(columns), "return_inverse"_a = true);
    py::object keys = uniq[0];
    // ravel flattens the inverse whatever shape numpy gives it. ensure converts it to contiguous
    // int64 storage for the core.
    i64array groups = i64array::ensure(np.attr("array")(np.attr("ravel")(uniq[1]), "dtype"_a = "int64"));
    // x != x holds only for NaN, so unequal marks the NaN keys. Indexing it by groups spreads that
    // mark to their rows, and those rows get -1. The NaN keys still count in the returned number
    // of keys.
    py::object unequal = np.attr("not_equal")(keys, keys);
    if (truthy(np.attr("any")(unequal))) {
      groups.attr("__setitem__")(unequal[groups], -1);
    }
    return {groups, static_cast<std::size_t>(py::len(keys))};
  }
  // Without a key column, every row is its own record: e.g. 3 training and 2 validation rows give
  // groups 0..4 and 5 records.
  const auto n = py::len(dataset.attr("x_train")) + py::len(dataset.attr("x_valid"));
  return {i64array::ensure(np.attr("arange")(n, "dtype"_a = "int64")), n};
}

// The class of every record, in ascending key order.
std::vector<std::int8_t> decide_records(py::object self, py::object store, py::object dataset,
                                        const i64array& groups, std::size_t n_groups) {
  py::object np = import("numpy");
  py::tuple linked_columns = dataset.attr("get_dataset_column")(self.attr("linked_feature"));
  // value_ids holds each row's index into the sorted distinct linked values, in the same row order
  // as the groups.
  py::tuple linked = np.attr("unique")(np.attr("concatenate")(linked_columns),
                                       "return_inverse"_a = true);
  py::object values = linked[0];
  i64array value_ids = i64array::ensure(np.attr("ravel")(linked[1]));
  // With the default priors of 0.5 each, both logs are about -0.693 and cancel out, leaving the
  // likelihoods to decide. A prior of 0 gives numpy's -inf.
  const double log_prior0 = np.attr("log")(self.attr("class0_prior")).cast<double>();
  const double log_prior1 = np.attr("log")(self.attr("class1_prior")).cast<double>();

  const auto n = static_cast<std::size_t>(groups.size());
  const auto n_values = static_cast<std::size_t>(py::len(values));
  // A linked column of a different length than the key column would misalign the rows, so it is
  // refused before counting.
  if (static_cast<std::size_t>(value_ids.size()) != n) {
    raise(PyExc_ValueError, "the linked feature has " + std::to_string(value_ids.size()) +
                                " values but the records cover " + std::to_string(n) + " rows");
  }
  // As used below, the entries of record g lie in [offset[g], offset[g+1]), each one giving a
  // value index and that value's count in the record.
  core::GroupCounts counts;
  {
    // The counting touches only raw buffers, so the GIL can be released; groups and value_ids keep
    // those buffers alive meanwhile.
    py::gil_scoped_release nogil;
    counts = core::count_values_by_group(groups.data(), value_ids.data(), n, n_groups, n_values);
  }
  // Every class starts at 0. With no records, the empty vector is returned before any lookup.
  std::vector<std::int8_t> classes(n_groups, 0);
  if (n_groups == 0) return classes;

  py::object encoder = store.attr("encoder");
  py::object linked_feature = self.attr("linked_feature");
  py::object decoder;
  // Decoding happens only when the store's encoder holds this feature. Then the stored values are
  // codes, and each one is turned back into the label that feature_prob_lookup is keyed by.
  if (truthy(encoder) && encoder.contains(linked_feature)) decoder = encoder[linked_feature];
  py::object lookup = self.attr("feature_prob_lookup");
  py::object to_int = builtins_attr("int");

  // Decoded key of each stored value, and log-likelihoods of each decoded key, made when first
  // needed: the errors of decoding and lookup arise at the first record that needs the value.
  std::vector<std::int64_t> decoded_of(n_values, -1);
  // Maps each decoded key to a dense id; decoded_keys maps the id back to the key.
  py::dict decoded_ids;
  py::list decoded_keys;
  std::vector<double> log_p0, log_p1;
  std::vector<std::int8_t> looked_up;
  // stamp[d] == g means id d has already been seen in record g, and slot[d] is its place in ids.
  // stamp starts at n_groups, which no g equals, so the first sighting always adds the id.
  std::vector<std::size_t> slot, stamp;
  std::vector<std::int64_t> ids, record_counts;
  for (std::size_t g = 0; g < n_groups; ++g) {
    // ids and record_counts are rebuilt for each record, with their storage reused.
    ids.clear();
    record_counts.clear();
    for (std::size_t e = counts.offset[g]; e < counts.offset[g + 1]; ++e) {
      const auto v = static_cast<std::size_t>(counts.value[e]);
      if (decoded_of[v] < 0) {
        py::object value = values[py::int_(v)];
        py::object key = value;
        if (decoder) {
          py::list code;
          code.append(to_int(value));
          // The code is passed as a one-item list of int, and the first item of the result is the
          // decoded label.
          key = decoder.attr("inverse_transform")(code)[py::int_(0)];
        }
        if (!decoded_ids.contains(key)) {
          decoded_ids[key] = py::int_(decoded_keys.size());
          decoded_keys.append(key);
          log_p0.push_back(0.0);
          log_p1.push_back(0.0);
          looked_up.push_back(0);
          slot.push_back(0);
          stamp.push_back(n_groups);
        }
        // Many stored values can share one decoded id; after this, decoding happens at most once
        // per stored value.
        decoded_of[v] = decoded_ids[key].cast<std::int64_t>();
      }
      // Stored values that decode alike count as one key: its first place, its last count.
      const auto d = static_cast<std::size_t>(decoded_of[v]);
      if (stamp[d] != g) {
        stamp[d] = g;
        slot[d] = ids.size();
        ids.push_back(static_cast<std::int64_t>(d));
        record_counts.push_back(0);
      }
      // Example: codes 2 and 5 both decode to "x", with counts 4 and then 1 in this record; ids
      // holds x once and its count ends at 1.
      record_counts[slot[d]] = counts.count[e];
    }
    // Each decoded key is looked up once over the whole run, at the first record that needs it. A
    // missing key raises here, before anything has been written.
    for (std::int64_t d : ids) {
      if (looked_up[d]) continue;
      py::object pair = lookup[decoded_keys[d]];
      // pair[0] is read as the likelihood under class 0 and pair[1] as the likelihood under class
      // 1; a likelihood of 0 becomes -inf.
      log_p0[d] = np.attr("log")(pair[py::int_(0)]).cast<double>();
      log_p1[d] = np.attr("log")(pair[py::int_(1)]).cast<double>();
      looked_up[d] = 1;
    }
    // The record's distinct ids, their counts and the two log priors decide its class in the core.
    classes[g] = static_cast<std::int8_t>(core::naive_bayes_class(
        log_prior0, log_prior1, log_p0.data(), log_p1.data(), ids.data(), record_counts.data(),
        ids.size()));
  }
  return classes;
}

// Turns the per-record classes back into per-row values and writes only the decided rows, leaving
// the -1 rows as they were. Example: 3 training rows and per_row [1, 0, -1, 1] set training rows 0
// and 1 to 1 and 0, keep row 2, and set validation row 0 to 1.
void write_classes(py::object dataset, const i64array& groups,
                   const std::vector<std::int8_t>& classes) {
  py::object np = import("numpy");
  const auto n = static_cast<std::size_t>(groups.size());
  py::array_t<std::int64_t> per_row(static_cast<py::ssize_t>(n));
  std::int64_t* out = per_row.mutable_data();
  const std::int64_t* g = groups.data();
  for (std::size_t i = 0; i < n; ++i) out[i] = g[i] < 0 ? -1 : classes[static_cast<std::size_t>(g[i])];

  py::object protected_train = dataset.attr("protected_train");
  py::object protected_valid = dataset.attr("protected_valid");
  const auto n_train = py::len(protected_train);
  py::object parts[] = {per_row[py::slice(0, n_train, 1)],
                        per_row[py::slice(n_train, static_cast<py::ssize_t>(n), 1)]};
  py::object targets[] = {protected_train, protected_valid};
  try {
    // If making the second array writeable fails after the first succeeded, the handler below
    // still locks both.
    for (auto& t : targets) t.attr("flags").attr("writeable") = true;
    for (int k = 0; k < 2; ++k) {
      py::object decided = np.attr("greater_equal")(parts[k], 0);
      // Boolean-mask assignment; numpy casts the int64 classes to each target's dtype.
      targets[k].attr("__setitem__")(decided, parts[k][decided]);
    }
  } catch (...) {
    for (auto& t : targets) t.attr("flags").attr("writeable") = false;
    throw;
  }
  // Both arrays are read-only again after a successful write, just as after a failed one.
  for (auto& t : targets) t.attr("flags").attr("writeable") = false;
}

// Every check and lookup that can raise runs before write_classes, and bias_params is replaced
// only after the write succeeds.
void infer_protected(py::object self, py::object log, py::object pipeline) {
  py::object store = pipeline.attr("store");
  py::object dataset = store.attr("dataset");
  log.attr("info")("Infering protected feature \"" + str(self.attr("inferred_feature")) +
                   "\" using feature \"" + str(self.attr("linked_feature")) + "\"");
  refuse_text_arrays(dataset);
  auto [groups, n_groups] = record_groups(self, dataset);
  const std::vector<std::int8_t> classes = decide_records(self, store, dataset, groups, n_groups);
  write_classes(dataset, groups, classes);
  // The current bias_params is read first, so its outcome labels carry over into the new one.
  store.attr("bias_params") = inferred_bias_params(self, store.attr("bias_params"));
}

void define_inference_step(py::module_ m) {
  // The step class is made with ABCMeta as its metaclass and Step as its only base.
  py::object ABCMeta = import("abc").attr("ABCMeta");
  py::dict ns;
  ns["__doc__"] = py::none();
  ns["__init__"] = method(
      m, "__init__",
      [](py::object self, py::object inferred_feature, py::object linked_feature,
         py::object feature_prob_lookup, py::object feature_key, py::object class0_prior,
         py::object class1_prior, py::object privileged_class) {
        self.attr("inferred_feature") = inferred_feature;
        self.attr("linked_feature") = linked_feature;
        self.attr("feature_prob_lookup") = feature_prob_lookup;
        // Stored as key_feature, the name that record_groups reads.
        self.attr("key_feature") = feature_key;
        self.attr("class0_prior") = class0_prior;
        self.attr("class1_prior") = class1_prior;
        self.attr("privileged_class") = privileged_class;
        // Only a privileged value equal to 0 gives 1; any other value gives 0, e.g. 1 → 0 and 2 →
        // 0.
        self.attr("unprivileged_class") = py::int_(privileged_class.equal(py::int_(0)) ? 1 : 0);
      },
      py::arg("inferred_feature") = py::none(), py::arg("linked_feature") = py::none(),
      py::arg("feature_prob_lookup") = py::none(), py::arg("feature_key") = py::none(),
      py::arg("class0_prior") = 0.5, py::arg("class1_prior") = 0.5,
      py::arg("privileged_class") = 0,
      ":param inferred_feature: the name of the inferred protected attribute\n"
      ":param linked_feature: the feature column whose values are the evidence\n"
      ":param feature_prob_lookup: linked value -> (likelihood under class 0, under class 1)\n"
      ":param feature_key: the feature column naming each row's record; none: every row is "
      "its own record\n"
      ":param class0_prior: prior of class 0\n:param class1_prior: prior of class 1\n"
      ":param privileged_class: the privileged class number");
  // Extra keyword arguments are accepted and ignored.
  ns["execute"] = method(
      m, "execute",
      [](py::object self, py::object log, py::object pipeline, py::kwargs) {
        infer_protected(self, log, pipeline);
      },
      py::arg("log"), py::arg("pipeline"),
      "Infer the class of every training and validation row into the dataset's protected "
      "arrays and name the inferred attribute in the store's bias_params.");
  make_class(m, "ProtectedInferenceStep", py::make_tuple(module("pipeline").attr("Step")), ns,
             ABCMeta);
}

void define_infer_pipeline(py::module_ m) {
  py::object DataPipeline = module("pipelines.data_pipeline").attr("DataPipeline");
  py::object cls = pipelines::pipeline_class(
      m, "InferProtectedDataPipeline", DataPipeline, "infer-protected",
      "The Data Pipeline");
  py::handle Cls = cls;
  py::handle mod = m;

  def_method(
      cls, "__init__",
      [Cls](py::object self, py::object dataset_loader, py::object dataset, py::object bias_params,
            py::object model, py::object metrics, py::object store, py::object steps,
            py::object infer_feature, py::object linked_feature, py::object data_key_column,
            py::object feature_prob_lookup, py::object privileged_class, py::kwargs kwargs) {
        // The default feature_prob_lookup is an empty dict, which is falsy, so leaving it out
        // raises the error below.
        if (!truthy(infer_feature)) raise(PyExc_ValueError, "infer_feature must be specified.");
        if (!truthy(linked_feature)) raise(PyExc_ValueError, "linked_feature must be specified.");
        if (!truthy(feature_prob_lookup)) {
          raise(PyExc_ValueError, "feature_prob_lookup (linked likelihoods) must be specified.");
        }
        // The DataPipeline arguments are passed positionally, in this order.
        super(Cls, self).attr("__init__")(dataset_loader, dataset, bias_params, model, metrics,
                                          store, steps, **kwargs);
        // Set after the base constructor, once the store exists. The lookup is stored as
        // feature_lookup_probs, the name init_steps reads.
        py::object own = self.attr("store");
        own.attr("infer_feature") = infer_feature;
        own.attr("linked_feature") = linked_feature;
        own.attr("feature_lookup_probs") = feature_prob_lookup;
        own.attr("data_key_column") = data_key_column;
        // Kept on the pipeline itself, not on the store.
        self.attr("privileged_class") = privileged_class;
      },
      py::arg("dataset_loader") = py::none(), py::arg("dataset") = py::none(),
      py::arg("bias_params") = py::none(), py::arg("model") = py::none(),
      py::arg("metrics") = py::none(), py::arg("store") = py::none(),
      py::arg("steps") = py::none(), py::arg("infer_feature") = py::none(),
      py::arg("linked_feature") = py::none(), py::arg("data_key_column") = py::none(),
      py::arg("feature_prob_lookup") = py::dict(), py::arg("privileged_class") = 0,
      ":param infer_feature: the name of the inferred protected attribute (required)\n"
      ":param linked_feature: the feature whose values are the evidence (required)\n"
      ":param data_key_column: the feature column naming each row's record\n"
      ":param feature_prob_lookup: linked value -> (likelihood under class 0, under class 1) "
      "(required)\n"
      ":param privileged_class: the privileged class number\n"
      "The other parameters are the DataPipeline's.");

  def_method(
      cls, "init_steps",
      [Cls, mod](py::object self) {
        // With given steps, no inference step is added at all.
        if (truthy(self.attr("steps"))) return;
        super(Cls, self).attr("init_steps")();
        py::object store = self.attr("store");
        // Reads the values that __init__ put in the store, so it depends on __init__ having
        // finished.
        py::object inference = mod.attr("ProtectedInferenceStep")(
            store.attr("infer_feature"), store.attr("linked_feature"),
            store.attr("feature_lookup_probs"), store.attr("data_key_column"),
            "privileged_class"_a = self.attr("privileged_class"));
        // The metric step measures the groups of the inferred attribute, not of the old one.
        py::object after = inferred_bias_params(inference, store.attr("bias_params"));
        // Only steps that are instances of CalculateMetricsStep get the new parameters; other
        // steps keep theirs.
        py::object metric_step = module("pipelines.steps").attr("CalculateMetricsStep");
        for (py::handle step : self.attr("steps")) {
          if (py::isinstance(step, metric_step)) step.attr("bias_params") = after;
        }
        // Inserted at position 0, so the inference runs before every default step.
        self.attr("steps").attr("insert")(0, inference);
      },
      "Build the data pipeline's steps behind the inference step, unless steps were given.");
}

void init_infer_protected_pipeline(py::module_&) {
  py::options options;
  options.disable_function_signatures();
  py::module_ m = module("pipelines.infer_protected_pipeline");
  define_inference_step(m);
  define_infer_pipeline(m);
}

}  // namespace
// Registered in the kDerivedPipelines slot; the initializer looks up DataPipeline, Step,
// BiasParams and the steps module when it runs.
KELO_MODULE_INIT(order::kDerivedPipelines, init_infer_protected_pipeline);
}  // namespace kelo
