// kelo_core.pipelines.steps, repair by resampling: `resample_group`, `make_repaired_dataset`
// and the three steps that rebuild a pipeline's training rows from resampled segments (the
// segments flagged biased, those not flagged, or masks the caller gives).
//
// A step cuts each segment from the training rows, rebalances it and joins the segments. While
// the module's own `resample_group` is in place, the steps keep only row positions per
// segment and copy the repaired rows once, at the end, straight from the training arrays; a
// replaced `resample_group` is called per segment on the segment's rows.
#include <string>
#include <variant>
#include <vector>

#include "kelo_core/bind/common.hpp"
#include "kelo_core/pipelines/resample.hpp"

namespace kelo {
namespace {

BiasValues outcomes_of(py::handle bias_params) {
  return {bias_params.attr("positive_outcome_label"), bias_params.attr("negative_outcome_label"),
          bias_params.attr("privileged"), bias_params.attr("unprivileged")};
}

// The module's own resampler, and the function exposed as `resample_group`. It encodes each row's
// label and protected value into codes. It checks that `data` has one row per code and lets
// `resample_cells` choose row positions. It then copies the rows at those positions from all three
// arrays, so features, labels and protected values stay aligned. The fourth item is `r.samples`,
// passed through unchanged.
py::tuple resample_group(py::object data, py::object label, py::object protected_values,
                         py::object positive, py::object negative, py::object privileged,
                         py::object unprivileged, py::object ratio, py::object random_seed) {
  py::module_ np = import("numpy");
  const RowCodes codes =
      row_codes(label, protected_values, BiasValues(positive, negative, privileged, unprivileged));
  py::array x = np.attr("asarray")(data);
  py::array y = np.attr("asarray")(label), p = np.attr("asarray")(protected_values);
  // A 0-d `data` has no row axis, so its row count cannot be read. That case and a row count that
  // differs from the encoded labels both raise before any resampling. For example, 10 data rows
  // with 9 labels raise ValueError.
  if (x.ndim() == 0 || static_cast<std::size_t>(x.shape(0)) != codes.label.size()) {
    raise(PyExc_ValueError, "data, label and protected must hold the same number of rows");
  }
  const Resampled r =
      resample_cells(codes.label.data(), codes.group.data(), codes.label.size(), ratio,
                     "resample_group() argument 'ratio'", random_seed);
  // The same span list is given to `take_rows` for each of the three arrays, so all three are cut
  // at identical positions.
  const std::vector<Span> spans(r.spans.begin(), r.spans.end());
  return py::make_tuple(take_rows(x, spans), take_rows(y, spans), take_rows(p, spans),
                        r.samples);
}

// ---- the resampling steps -----------------------------------------------------------------

enum class Source { kBiased, kUnbiased, kCustom };

// Constants for one step class: which segments it resamples, its class name, the tag it adds to
// the pipeline, and the texts logged when the store lacks the label lists or the masks.
struct StepKind {
  Source source;
  const char* name;
  const char* tag;
  const char* no_list;  // the segment lists are missing from the store
  const char* no_mask;  // the store has no segment masks
};

// Each entry becomes one step class in `init_resample_steps`. The custom step takes its masks from
// `segment_masks` and never derives labels or reads `segment_labels`, so both of its messages are
// null.
const StepKind kKinds[] = {
    {Source::kBiased, "ResampleBiasedSegmentsStep", "Repair - Resample biased groups",
     "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels "
     "during step ResampleBiasedSegmentsStep",
     "Failed to resample segment during                    ResampleBiasedSegmentsStep because "
     "there is no mask                    to define it in pipeline.store.segment_labels[seg]"},
    {Source::kUnbiased, "ResampleUnbiasedSegmentsStep", "Repair - Resample unbiased groups",
     "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels "
     "and a list of biased segments from pipeline.store.biased_segment_labels during step "
     "ResampleUnbiasedSegmentsStep",
     "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask "
     "to define it in pipeline.store.segment_labels[seg]"},
    {Source::kCustom, "ResampleCustomSegmentsStep", "Repair - Resample user-defined groups",
     nullptr, nullptr},
};

// Logged as a warning for a custom mask whose `len()` differs from that of `x_train`; such a mask
// is skipped.
constexpr const char* kMaskLength =
    "Length of mask for segment is shorter than the length of the training dataset";

// The repaired training rows of one execution, segment after segment.
class SegmentJoin {
 public:
  // All handles are borrowed, so `pipeline`, `dataset` and `ratio` must outlive this object, which
  // lives for one execution. `native` is true only while the module's `resample_group` is still
  // the original function.
  SegmentJoin(py::module_ m, py::handle pipeline, py::handle dataset, BiasValues outcomes,
              py::handle ratio, bool native)
      : m_(m), pipeline_(pipeline), dataset_(dataset), outcomes_(std::move(outcomes)),
        ratio_(ratio), native_(native) {}

  // Resamples the training rows under `mask` and files the positions under `key`.
  void add(py::handle key, py::handle mask) {
    // `add_native` returns false when the position path cannot take this mask. Then the segment
    // falls through to the call below, so every mask is handled by exactly one of the two paths.
    if (native_ && add_native(key, mask)) return;
    py::object x = dataset_.attr("x_train")[mask];
    py::object y = dataset_.attr("y_train")[mask];
    py::object p = dataset_.attr("protected_train")[mask];
    // Calls whatever the module's `resample_group` currently is, on the masked rows, with the
    // pipeline's seed.
    py::object result = m_.attr("resample_group")(
        x, y, p, outcomes_.positive, outcomes_.negative, outcomes_.privileged,
        outcomes_.unprivileged, ratio_, pipeline_.attr("random_seed"));
    // Any iterable result is accepted and turned into a list so its length can be checked.
    py::list items = builtins_attr("list")(result);
    if (items.size() != 4) {
      raise(PyExc_ValueError, "resample_group must return four items, not " +
                                  std::to_string(items.size()));
    }
    // A tuple piece ends any run of position pieces, so a later native segment starts a new
    // position list and the join keeps the order in which segments were added.
    pieces_.emplace_back(py::make_tuple(items[0], items[1], items[2]));
    // A repeated key replaces the earlier record entry, while both segments' rows stay in the
    // join.
    record_[key] = items[3];
    ++segments_;
  }

  std::size_t segments() const { return segments_; }
  py::dict record() const { return record_; }

  // The joined features, labels and protected values. With one segment and `single_as_is`,
  // that segment's arrays themselves.
  py::tuple join(bool single_as_is) {
    // `resample_segments` checks `segments()` before joining, so this guards other callers only.
    if (pieces_.empty()) raise(PyExc_ValueError, "need at least one array to concatenate");
    // One position piece, even one holding many native segments, is gathered with a single copy
    // and needs no concatenate. A lone tuple piece is returned as is only when `single_as_is` is
    // set; only the custom step sets it.
    if (pieces_.size() == 1) {
      if (pieces_[0].index() == 0) return gather(std::get<0>(pieces_[0]));
      if (single_as_is && segments_ == 1) return std::get<1>(pieces_[0]);
    }
    py::list xs, ys, ps;
    for (const auto& piece : pieces_) {
      // Pieces are read in the order they were added, so the joined rows follow segment order.
      const py::tuple t = piece.index() == 0 ? gather(std::get<0>(piece)) : std::get<1>(piece);
      xs.append(t[0]);
      ys.append(t[1]);
      ps.append(t[2]);
    }
    py::object concatenate = import("numpy").attr("concatenate");
    return py::make_tuple(concatenate(xs, "axis"_a = 0), concatenate(ys, "axis"_a = 0),
                          concatenate(ps, "axis"_a = 0));
  }

 private:
  // The position path: taken for a boolean numpy mask over training arrays of one length.
  bool add_native(py::handle key, py::handle mask) {
    // `prepare` runs at most once. If it fails, it sets `native_` to false, so later calls to
    // `add` no longer try this path.
    if (!prepared_ && !prepare()) return false;
    if (!py::isinstance<py::array>(mask)) return false;
    const py::array m = py::reinterpret_borrow<py::array>(mask);
    // Only a 1-D boolean array exactly `rows_` long is taken. An integer index array, or a mask
    // that is not a numpy array, goes to the indexing path instead.
    if (m.ndim() != 1 || m.dtype().kind() != 'b' ||
        static_cast<std::size_t>(m.shape(0)) != rows_) {
      return false;
    }
    py::object seed = pipeline_.attr("random_seed");
    const auto flags = m.unchecked<bool, 1>();
    core::Positions rows;
    std::vector<std::uint8_t> label, group;
    // Collects the training positions where the mask is true, in ascending order, together with
    // their codes. For example, the mask [F,T,T,F] gives rows {1,2}.
    for (std::size_t i = 0; i < rows_; ++i) {
      if (!flags(static_cast<py::ssize_t>(i))) continue;
      rows.push_back(static_cast<std::int64_t>(i));
      label.push_back(codes_.label[i]);
      group.push_back(codes_.group[i]);
    }
    // As in `resample_group`, where spans index the segment's own arrays, span positions here
    // index this segment's rows. `append_rows` is therefore given `rows` to map them onto training
    // positions.
    const Resampled r =
        resample_cells(label.data(), group.data(), rows.size(), ratio_,
                       "execute() cannot use the attribute 'ratio_resample'", seed);
    // Consecutive segments on this path share one list of training rows.
    if (pieces_.empty() || pieces_.back().index() != 0) pieces_.emplace_back(core::Positions());
    auto& positions = std::get<0>(pieces_.back());
    for (const Span& span : r.spans) {
      core::append_rows(span.data, span.size, rows.data(), positions);
    }
    // Stored in the same role as the fourth item that a replaced `resample_group` returns.
    record_[key] = r.samples;
    ++segments_;
    return true;
  }

  // Enables the position path only when `x_train`, `y_train` and `protected_train` are numpy
  // arrays with 1-D labels and protected values and one row count. The row codes are computed once
  // for the whole training set, and every segment then reads them by position.
  bool prepare() {
    py::object x = dataset_.attr("x_train"), y = dataset_.attr("y_train"),
               p = dataset_.attr("protected_train");
    if (!py::isinstance<py::array>(x) || !py::isinstance<py::array>(y) ||
        !py::isinstance<py::array>(p)) {
      native_ = false;
      return false;
    }
    x_ = py::reinterpret_borrow<py::array>(x);
    y_ = py::reinterpret_borrow<py::array>(y);
    p_ = py::reinterpret_borrow<py::array>(p);
    if (x_.ndim() == 0 || y_.ndim() != 1 || p_.ndim() != 1 || y_.shape(0) != x_.shape(0) ||
        p_.shape(0) != x_.shape(0)) {
      native_ = false;
      return false;
    }
    rows_ = static_cast<std::size_t>(x_.shape(0));
    // `outcomes_` was read from `bias_params` when the execution began, so every segment is coded
    // with the same values.
    codes_ = row_codes(y_, p_, outcomes_);
    prepared_ = true;
    return true;
  }

  py::tuple gather(const core::Positions& positions) const {
    // One span over the whole position list: each array's repaired rows are copied once, directly
    // from the training arrays.
    const std::vector<Span> spans = {{positions.data(), positions.size()}};
    return py::make_tuple(take_rows(x_, spans), take_rows(y_, spans), take_rows(p_, spans));
  }

  py::module_ m_;
  py::handle pipeline_, dataset_;
  BiasValues outcomes_;
  py::handle ratio_;
  bool native_, prepared_ = false;
  py::array x_, y_, p_;
  std::size_t rows_ = 0;
  RowCodes codes_;
  // Each entry holds either the training positions of one or more consecutive native segments, or
  // the arrays from one call to a replaced `resample_group`.
  std::vector<std::variant<core::Positions, py::tuple>> pieces_;
  std::size_t segments_ = 0;
  // Maps each segment key to its samples item; it becomes the store's `resampling_indx`.
  py::dict record_;
};

// The labels to resample when the step was given none; nullopt after logging a missing list.
std::optional<py::object> derive_labels(const StepKind& kind, py::handle store, py::handle log) {
  try {
    // The stored list is returned as it is, not copied or deduplicated.
    if (kind.source == Source::kBiased) return store.attr("biased_segment_labels");
    py::object all = store.attr("all_segment_labels");
    const py::set biased(store.attr("biased_segment_labels"));
    // The labels not flagged biased, each once, in the order of all_segment_labels.
    py::list labels;
    py::set seen;
    // For example, all = [a,b,a,c] with biased {b} gives [a,c].
    for (py::handle label : all) {
      if (biased.contains(label) || seen.contains(label)) continue;
      seen.add(label);
      labels.append(label);
    }
    return py::object(labels);
  } catch (py::error_already_set& e) {
    // Only a missing attribute is logged and turned into nullopt. Any other error propagates.
    if (!e.matches(PyExc_AttributeError)) throw;
    log_exception(log, py::str(kind.no_list), e);
    return std::nullopt;
  }
}

// Why an execution of the biased or unbiased step has no segment to resample.
std::string nothing_to_resample(const StepKind& kind, bool derived, std::size_t listed) {
  std::string reason;
  // `add` either counts a segment or raises, so listed > 0 with nothing added means every listed
  // label hit a missing `segment_labels`. With listed 0, the reason depends on whether the list
  // was the caller's or derived.
  if (listed > 0) {
    reason = "none of its " + std::to_string(listed) +
             " listed segments has a mask, the store holds no segment_labels";
  } else if (!derived) {
    reason = "its feature_list is empty";
  } else if (kind.source == Source::kBiased) {
    reason = "the identification flagged no segment as biased";
  } else {
    reason = "the identification flagged every segment as biased, none is left unflagged";
  }
  return std::string(kind.name) + " has no segment to resample: " + reason +
         "; no repaired dataset is made";
}

// Creates `repaired_datasets` only when it is missing. An existing list is appended to, so
// successive repair steps accumulate their datasets.
void publish(py::handle store, py::object dataset) {
  try {
    py::getattr(store, "repaired_datasets");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    store.attr("repaired_datasets") = py::list();
  }
  store.attr("repaired_datasets").attr("append")(dataset);
}

// The threshold and tag are recorded before anything can end the execution early. Derived labels
// are written back to `feature_list`, so a later execution of the same step object reuses them
// instead of deriving them again.
void resample_segments(const StepKind& kind, py::module_ m, py::handle native_function,
                       py::object self, py::object log, py::object pipeline) {
  py::object store = pipeline.attr("store");
  store.attr("set_default")("thresholds", py::list());
  store.attr("thresholds").attr("append")(
      py::make_tuple(kind.name, "ratio_resample", self.attr("ratio_resample")));
  pipeline.attr("add_tag")(kind.tag);
  const BiasValues outcomes = outcomes_of(store.attr("bias_params"));

  const bool custom = kind.source == Source::kCustom;
  const bool derived = !custom && self.attr("feature_list").is_none();
  if (derived) {
    auto labels = derive_labels(kind, store, log);
    // A missing label list has already been logged; the step ends without a repaired dataset and
    // without raising.
    if (!labels) return;
    self.attr("feature_list") = *labels;
  }

  py::object ratio = self.attr("ratio_resample");
  // Compares object identity with the function registered at init. Any replacement, even a wrapper
  // around it, routes every segment through the Python call.
  const bool native = py::object(m.attr("resample_group")).ptr() == native_function.ptr();
  py::object dataset = store.attr("dataset");
  SegmentJoin join(m, pipeline, dataset, outcomes, ratio, native);
  if (custom) {
    for (py::handle item : self.attr("segment_masks").attr("items")()) {
      py::object name = item[py::int_(0)], mask = item[py::int_(1)];
      if (builtins_attr("len")(mask).cast<std::size_t>() !=
          builtins_attr("len")(store.attr("dataset").attr("x_train")).cast<std::size_t>()) {
        log.attr("warning")(kMaskLength);
        continue;
      }
      join.add(name, mask);
    }
    // A custom step whose masks were all skipped returns quietly, whereas the other steps raise at
    // 294.
    if (join.segments() == 0) return;
  } else {
    std::size_t listed = 0;
    for (py::handle seg : self.attr("feature_list")) {
      ++listed;
      py::object masks;
      try {
        // `segment_labels` is read once per listed label, so a missing attribute is logged once
        // for each. A failing `masks[seg]` lookup is not caught.
        masks = store.attr("segment_labels");
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        log_exception(log, py::str(kind.no_mask), e);
        continue;
      }
      join.add(seg, masks[seg]);
    }
    if (join.segments() == 0) raise(PyExc_ValueError, nothing_to_resample(kind, derived, listed));
  }

  // Passes `single_as_is` only for the custom step.
  const py::tuple rows = join.join(custom);
  py::object repaired = m.attr("make_repaired_dataset")(
      "parent_dataset"_a = dataset, "x_train_r"_a = rows[0], "y_train_r"_a = rows[1],
      "protected_train_r"_a = rows[2], "x_valid_r"_a = dataset.attr("x_valid"),
      "y_valid_r"_a = dataset.attr("y_valid"), "protected_valid_r"_a = dataset.attr("protected_valid"),
      "col"_a = dataset.attr("col"), "name"_a = kind.name);
  // The dataset is published before `resampling_indx` is written. If publishing raises, the store
  // keeps its previous `resampling_indx`.
  publish(store, repaired);
  store.attr("resampling_indx") = join.record();
}

// Builds one step class whose `__init__` stores the segments under `segment_masks` (custom) or
// `feature_list` (others). `kind` is captured by reference, which holds because it refers into the
// static `kKinds`.
void define_resample_step(py::module_ m, py::handle native_function, const StepKind& kind,
                          py::handle Step, py::handle ABCMeta) {
  const bool custom = kind.source == Source::kCustom;
  py::dict ns;
  ns["__doc__"] = py::none();
  ns["__init__"] = method(
      m, "__init__",
      [custom](py::object self, py::object ratio_resample, py::object segments) {
        self.attr("ratio_resample") = ratio_resample;
        self.attr(custom ? "segment_masks" : "feature_list") = segments;
      },
      py::arg("ratio_resample") = 1,
      py::arg(custom ? "segment_masks" : "feature_list") = py::none());
  py::handle mod = m;
  ns["execute"] = method(
      m, "execute",
      [&kind, mod, native_function](py::object self, py::object log, py::object pipeline,
                                    py::kwargs) {
        resample_segments(kind, py::reinterpret_borrow<py::module_>(mod), native_function, self,
                          log, pipeline);
      },
      py::arg("log"), py::arg("pipeline"),
      "Resample the segments into a repaired dataset appended to the store's "
      "repaired_datasets.");
  // Each class derives from the module's `Step`, with `ABCMeta` as its metaclass.
  make_class(m, kind.name, py::make_tuple(Step), ns, ABCMeta);
}

void init_resample_steps(py::module_&) {
  py::options options;
  options.disable_function_signatures();
  py::module_ m = module("pipelines.steps");

  // `native` is the function object that each step compares with the module's current
  // `resample_group`.
  py::object native = def_function(
      m, "resample_group", &resample_group, py::arg("data"), py::arg("label"),
      py::arg("protected"), py::arg("positive_outcome"), py::arg("negative_outcome"),
      py::arg("privileged"), py::arg("unprivileged"), py::arg("ratio"), py::arg("random_seed"),
      "Rebalance the rows of one segment: within each outcome, the privileged and the "
      "unprivileged rows are drawn with replacement to a common count between the smaller "
      "and the larger group (ratio 0 and 1).\n\nReturns (rows, labels, protected values, "
      "(unprivileged positive, privileged positive, unprivileged negative, privileged "
      "negative positions)).");
  py::handle mod = m;
  def_function(
      m, "make_repaired_dataset",
      [mod](py::object parent_dataset, py::object x_train_r, py::object y_train_r,
            py::object protected_train_r, py::object x_valid_r, py::object y_valid_r,
            py::object protected_valid_r, py::object col, py::object name) -> py::object {
        return derived_dataset(mod, parent_dataset, x_train_r, y_train_r, protected_train_r,
                               x_valid_r, y_valid_r, protected_valid_r, col, name);
      },
      py::arg("parent_dataset"), py::arg("x_train_r"), py::arg("y_train_r"),
      py::arg("protected_train_r"), py::arg("x_valid_r"), py::arg("y_valid_r"),
      py::arg("protected_valid_r"), py::arg("col"), py::arg("name"),
      "A Dataset of repaired training rows whose history continues the parent's.");

  py::object Step = m.attr("Step");
  py::object ABCMeta = import("abc").attr("ABCMeta");
  // The steps compare the module's resample_group with this object: keep it alive for good,
  // so that no other object can take its place after the attribute is replaced.
  native.inc_ref();
  // Defines one step class for each entry of `kKinds`, all sharing the same native function.
  for (const StepKind& kind : kKinds) define_resample_step(m, native.ptr(), kind, Step, ABCMeta);
}

}  // namespace
KELO_MODULE_INIT(order::kRepairSteps, init_resample_steps);
}  // namespace kelo
