// Helpers shared by the source files that fill kelo_core.pipelines.steps.
#pragma once

#include <array>
#include <utility>

#include "kelo/kpis.hpp"
#include "kelo_core/bind/common.hpp"

namespace kelo {

// The attribute that marks the identify-only debias pipeline an evaluation step builds to
// identify again on repaired rows: it holds the evaluating pipeline. That pipeline has no
// repair stage by design.
constexpr const char* kEvaluatingPipeline = "evaluation_pipeline";

// The four bias values the steps compare rows with, read from a BiasParams in this order.
struct BiasValues {
  py::object positive, negative, privileged, unprivileged;
  explicit BiasValues(py::handle bias_params);
  BiasValues(py::object positive_, py::object negative_, py::object privileged_,
             py::object unprivileged_)
      : positive(std::move(positive_)), negative(std::move(negative_)),
        privileged(std::move(privileged_)), unprivileged(std::move(unprivileged_)) {}
};

// The model's predictions for the rows of x. Zero rows have zero predictions: the estimator
// is not asked (scikit-learn refuses to predict nothing).
py::object predict(py::handle model, py::handle x);

// The false-negative KPIs (unclamped) of predictions of a dataset's validation rows.
core::FalseNegativeKpis validation_kpis(py::handle predictions, py::handle dataset,
                                       const BiasValues& bias);

// A KPI that may not be negative: a negative value becomes the integer 0 (NaN and a negative
// zero are not below 0 and stay).
py::object clamped(double v);

// The five false-negative KPIs under their keys, the difference, customers and gain clamped.
using KpiValues = std::array<std::pair<const char*, py::object>, 5>;
KpiValues kpi_values(const core::FalseNegativeKpis& k);

// A Dataset derived from `parent` (its history continued) built by the module's Dataset class.
py::object derived_dataset(py::handle mod, py::handle parent, py::object x_train,
                           py::object y_train, py::object protected_train, py::object x_valid,
                           py::object y_valid, py::object protected_valid, py::object col,
                           py::object name);

}  // namespace kelo
