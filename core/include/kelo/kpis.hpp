// The false-negative KPIs of a baseline model: how much more often the unprivileged group's
// actual positives are predicted negative than the privileged group's.
#pragma once

#include <cstdint>

namespace kelo::core {

struct FalseNegativeKpis {
  double percentage_fn_privileged;    // percent of the privileged actual positives
  double percentage_fn_unprivileged;  // percent of the unprivileged actual positives
  double diff_priv_unpriv_due_mislabel;             // unprivileged minus privileged, points
  double nr_customers_mislabeled_due_bias;          // rows
  double additional_good_customers_potential_gain;  // percent of unprivileged actual positives
};

// The KPIs from the false negatives and the actual positives of each group, unclamped. A group
// without actual positives gives NaN for its percentage and for everything derived from it.
FalseNegativeKpis false_negative_kpis(std::int64_t fn_privileged, std::int64_t pos_privileged,
                                      std::int64_t fn_unprivileged,
                                      std::int64_t pos_unprivileged);

// How far a KPI fell against its baseline, in percent of the baseline (which is not 0).
double kpi_decrease(double baseline, double current);

}  // namespace kelo::core
