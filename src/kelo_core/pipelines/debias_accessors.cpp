// The read-only accessors of kelo_core.pipelines.debias_pipeline.DebiasPipeline.
//
// Each call reads the pipeline's store (or its model) at that moment and returns the stored
// object itself; nothing is cached or copied. The thresholds table lists the analysis
// thresholds that the profiler and protected-statistics steps recorded, with their meaning.
#include "kelo_core/bind/common.hpp"
#include "kelo_core/pipelines/texts.hpp"

namespace kelo {
namespace {

struct Definition {
  const char* threshold;
  const char* definition;
};

// The thresholds the table shows, in this order, with what they mean.
constexpr Definition kDefinitions[] = {
    {"index_threshold",
     "%, used in profiler method: if a group indexes for a feature above this threshold "
     "relative to the average, then it is highlighted as such"},
    {"limited_features_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the true positive rate for unpriviledged "
     "class is lower than that for the priviledged class by more than this threshold, then "
     "issue detected"},
    {"group_threshold",
     "integer, used in IdentifyBiasSources pipeline: if the group volume is lower than this "
     "threshold, then any findings for this group are inconclusive"},
    {"sampling_threshold",
     "%, used in IdentifyBiasSources pipeline: if the % volume of unpriviledged class in this "
     "group is outside this threshold then issue found"},
    {"skew_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive unpriviledged out "
     "of total unpriviledged vs. its priviledge equivalent is outside this threshold of "
     "difference then issue found"},
    {"correlation_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and target "
     "for unpriviledged group vs. priviledged group outside this threshold then issue "
     "identified, see docs"},
    {"proxy_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and "
     "demographic outside this threshold then feature possible proxy for demographic, see "
     "docs"},
};

// The steps whose thresholds the table shows.
constexpr const char* kThresholdSteps[] = {"ProfilerStep", "ProtectedStatsStep"};

// Accessors that return one key of the store; a null help text leaves the method without one.
struct StoreGetter {
  const char* method;
  const char* key;
  const char* doc;
};
// Declared before the model accessors: the parameters and the dataset of the run.
constexpr StoreGetter kInputGetters[] = {
    {"get_debias_params_all", "bias_params", pipeline_texts::kParamsAllDoc},
    {"get_dataset", "dataset", nullptr},
};
// Declared after the thresholds table: what the identification and the KPI steps left.
constexpr StoreGetter kResultGetters[] = {
    {"get_profiler", "profiler_dataframe_clean", nullptr},
    {"get_profiler_top5", "profiler_dataframe_top5", nullptr},
    {"get_issues_summary", "issues_summary", nullptr},
    {"get_issues_list", "issues_dataframe_final", nullptr},
    {"get_sampling_summary", "sampling_dataframe_clean", nullptr},
    {"get_proxy_summary", "proxy_dataframe_clean", nullptr},
    {"get_corr_summary", "corr_dataframe_clean", nullptr},
    {"get_kpis", "kpis", nullptr},
};

// Accessors that return one field of the pipeline's model.
struct ModelGetter {
  const char* method;
  const char* field;
  const char* doc;
};
constexpr ModelGetter kModelGetters[] = {
    {"get_model_architecture", "model_architecture", "Return the model's architecture"},
    {"get_model_fit", "model_fitted", "Return the model's fit"},
};

template <typename F>
void def_with_doc(py::handle cls, const char* name, F&& f, const char* doc) {
  if (doc) {
    def_method(cls, name, std::forward<F>(f), doc);
  } else {
    def_method(cls, name, std::forward<F>(f));
  }
}

bool listed(const char* value, py::handle text) {
  return py::isinstance<py::str>(text) && text.cast<std::string>() == value;
}

// The thresholds the profiler and protected-statistics steps recorded in the store, one row
// per distinct (threshold, value) pair in the order first recorded, with its definition.
py::object thresholds_table(py::object self) {
  py::object registry = self.attr("store").attr("thresholds");
  py::module_ pd = import("pandas");
  pd.attr("set_option")("max_colwidth", 200);
  py::dict pairs;  // an ordered set: keys are (threshold, value) pairs
  for (py::handle entry : registry) {
    py::tuple triple = py::tuple(py::reinterpret_borrow<py::object>(entry));
    if (triple.size() != 3) {
      raise(PyExc_ValueError,
            triple.size() > 3 ? "too many values to unpack (expected 3)"
                              : "not enough values to unpack (expected 3, got " +
                                    std::to_string(triple.size()) + ")");
    }
    py::handle step = triple[0], name = triple[1];
    bool kept_step = false, kept_name = false;
    for (const char* s : kThresholdSteps) kept_step = kept_step || listed(s, step);
    for (const Definition& d : kDefinitions) kept_name = kept_name || listed(d.threshold, name);
    if (kept_step && kept_name) pairs[py::make_tuple(name, triple[2])] = py::none();
  }
  py::list definitions;
  for (const Definition& d : kDefinitions) {
    definitions.append(py::make_tuple(d.threshold, d.definition));
  }
  py::list columns;
  columns.append("threshold");
  py::object definition_frame =
      pd.attr("DataFrame")(definitions, "columns"_a = py::make_tuple("threshold", "definition"));
  py::object value_frame =
      pd.attr("DataFrame")(py::list(pairs), "columns"_a = py::make_tuple("threshold", "value"));
  py::object merged = value_frame.attr("merge")(definition_frame, "how"_a = "left",
                                                "left_on"_a = columns, "right_on"_a = columns);
  // A merge of a frame without rows lists its columns in another order: the table keeps its
  // column order whatever the registry holds.
  py::list order;
  for (const char* c : {"threshold", "value", "definition"}) order.append(c);
  return merged[order];
}

void init_debias_accessors(py::module_&) {
  py::options options;
  options.disable_function_signatures();
  py::module_ m = module("pipelines.debias_pipeline");
  py::object Debias = m.attr("DebiasPipeline");

  def_method(
      Debias, "get_debias_params_by_key", [](py::object, py::object) {}, py::arg("key"),
      pipeline_texts::kParamsByKeyDoc);
  auto def_store_getters = [&Debias](const auto& getters) {
    for (const StoreGetter& g : getters) {
      const char* key = g.key;
      def_with_doc(
          Debias, g.method,
          [key](py::object self) -> py::object { return self.attr("store").attr(key); }, g.doc);
    }
  };
  def_store_getters(kInputGetters);
  def_method(Debias, "get_repaired_dataset", [](py::object self) -> py::object {
    return self.attr("store").attr("repaired_datasets")[py::int_(0)];
  });
  for (const ModelGetter& g : kModelGetters) {
    const char* field = g.field;
    def_method(
        Debias, g.method,
        [field](py::object self) -> py::object { return self.attr("model").attr(field); },
        g.doc);
  }
  def_method(
      Debias, "get_model", [](py::object self) -> py::object { return self.attr("model"); },
      "Get the model from the pipeline");
  def_method(Debias, "auto_debias", [](py::object) {}, pipeline_texts::kAutoDebiasDoc);
  def_method(Debias, "get_thresholds", &thresholds_table, "Returns a user friendly dataframe");
  def_method(Debias, "get_thresholds_json", [](py::object self) -> py::object {
    return self.attr("get_thresholds")().attr("to_json")("orient"_a = "split");
  });
  def_store_getters(kResultGetters);

  def_method(Debias, "get_identify_segment_all_labels", [](py::object self) -> py::object {
    try {
      return self.attr("store").attr("all_segment_labels");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_AttributeError)) throw;
      raise_in_handler(PyExc_AttributeError, "there is no mask available for the segment", e);
    }
  });
  def_method(
      Debias, "get_identify_segment_by_label",
      [](py::object self, py::object name) -> py::object {
        py::object store = self.attr("store");
        py::object labels = store.attr("all_segment_labels");
        if (!labels.contains(name)) {
          raise(PyExc_ValueError,
                str(name) + " not in the segments definedby the identify method");
        }
        try {
          py::object mask = store.attr("segment_labels")[name];
          py::object x = store.attr("dataset").attr("x_train")[mask];
          py::object y = store.attr("dataset").attr("y_train")[mask];
          py::object protected_values = store.attr("dataset").attr("protected_train")[mask];
          return py::make_tuple(x, y, protected_values);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_AttributeError)) throw;
          raise_in_handler(PyExc_AttributeError, "There is no mask available for the segment",
                           e);
        }
      },
      py::arg("name"),
      "Returns the rows in the dataset that were flagged by an identify\n"
      "        method from the training dataset based on the segment label");
}

}  // namespace
KELO_MODULE_INIT(order::kDebiasAccessors, init_debias_accessors);
}  // namespace kelo
