// The database's checks are its backend's (storage/backends.h): this turns
// what the backend found into the check's verdicts.
#include "check/checks.h"
#include "storage/backends.h"

std::vector<Verdict> CheckDatabase(const CheckTarget& target, Measures& measures) {
  StorageSample sample;
  std::vector<Verdict> verdicts;
  for (StorageFinding& f : CheckStorage(target.database, target.folder, sample))
    verdicts.push_back({f.holds, std::move(f.what), std::move(f.detail), f.warning});
  measures.any_id = sample.any_id;
  measures.rows = sample.rows;
  return verdicts;
}
