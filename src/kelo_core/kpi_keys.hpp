// The KPI keys of a project and of its pipelines' KPI entries, in one table.
//
// A project's KPI mapping holds the project keys in table order (0 or a new empty list by
// default); a data pipeline's entry copies its headline keys into the mapping, a debias
// pipeline's entry its own; the database's KPI pairs read the keys that have a column label.
#pragma once

namespace kelo::kpi {

enum Flag : unsigned {
  kProjectKey = 1u << 0,      // a key of the project's KPI mapping
  kList = 1u << 1,            // its default is a new empty list (else 0)
  kNumeric = 1u << 2,         // a number: stored "nan"/"inf"/"-inf" texts become floats again
  kDataHeadline = 1u << 3,    // copied into the project mapping from a data pipeline's entry
  kDebiasHeadline = 1u << 4,  // copied into the project mapping from a debias pipeline's entry
  kMerged = 1u << 5,          // a project key the KPI update adds to or compares with
  kTexts = 1u << 6,           // a list of texts (the pipeline type tags)
  kEntries = 1u << 7,         // a list of KPI entries (mappings), one per pipeline run
};

struct Key {
  const char* name;
  unsigned flags;
  const char* column;  // label of the record's KPI pair that reads the key, or nullptr
};

inline constexpr Key kKeys[] = {
    {"pipeline_name", 0, "pipeline name"},
    {"nr_issues_found", kProjectKey | kNumeric | kMerged, nullptr},
    {"nr_issues_tested", kProjectKey | kNumeric | kMerged, nullptr},
    {"nr_pipelines_run", kProjectKey | kNumeric | kMerged, nullptr},
    {"types_pipeline_run", kProjectKey | kList | kTexts, nullptr},
    {"data_pipeline_kpis", kProjectKey | kList | kEntries, nullptr},
    {"debias_pipeline_kpis", kProjectKey | kList | kEntries, nullptr},
    {"percentage_fn_privileged", kProjectKey | kNumeric | kDataHeadline,
     "percentage_fn_privileged"},
    {"percentage_fn_unprivileged", kProjectKey | kNumeric | kDataHeadline,
     "percentage_fn_unprivileged"},
    {"diff_priv_unpriv_due_mislabel", kProjectKey | kNumeric | kDataHeadline | kMerged,
     "diff_mislabeled_due_bias"},
    {"nr_customers_mislabeled_due_bias", kNumeric, "mislabeled_due_bias"},
    {"additional_good_customers_potential_gain", kProjectKey | kNumeric | kDataHeadline,
     "additional_prospects"},
    {"decrease_in_diff_priv_unpriv_due_mislabel",
     kProjectKey | kNumeric | kDebiasHeadline | kMerged, nullptr},
    {"decrease_in_nr_customers_mislabeled_due_bias", kProjectKey | kNumeric | kDebiasHeadline,
     nullptr},
    {"percentage_capture_additional_good_customers", kProjectKey | kNumeric | kDebiasHeadline,
     nullptr},
};

// Calls f(key) for every key that has all of `flags`, in table order.
template <class F>
void for_each(unsigned flags, F&& f) {
  for (const Key& key : kKeys) {
    if ((key.flags & flags) == flags) f(key);
  }
}

}  // namespace kelo::kpi
