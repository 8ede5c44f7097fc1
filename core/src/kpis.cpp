#include "kelo/kpis.hpp"

namespace kelo::core {

FalseNegativeKpis false_negative_kpis(std::int64_t fn_privileged, std::int64_t pos_privileged,
                                      std::int64_t fn_unprivileged,
                                      std::int64_t pos_unprivileged) {
  // 0/0 is NaN in IEEE arithmetic; a count of false negatives never exceeds its positives, so
  // no other division by zero arises.
  FalseNegativeKpis k;
  k.percentage_fn_privileged =
      100.0 * static_cast<double>(fn_privileged) / static_cast<double>(pos_privileged);
  k.percentage_fn_unprivileged =
      100.0 * static_cast<double>(fn_unprivileged) / static_cast<double>(pos_unprivileged);
  k.diff_priv_unpriv_due_mislabel = k.percentage_fn_unprivileged - k.percentage_fn_privileged;
  k.nr_customers_mislabeled_due_bias =
      static_cast<double>(fn_unprivileged) * k.diff_priv_unpriv_due_mislabel / 100.0;
  k.additional_good_customers_potential_gain =
      100.0 * k.nr_customers_mislabeled_due_bias / static_cast<double>(pos_unprivileged);
  return k;
}

double kpi_decrease(double baseline, double current) {
  return 100.0 * (baseline - current) / baseline;
}

}  // namespace kelo::core
