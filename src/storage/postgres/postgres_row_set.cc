#include "storage/postgres/postgres_row_set.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/codepage.h"
#include "platform/failure.h"
#include "storage/postgres/libpq_library.h"

namespace {

class PostgresRowSet : public RowSet {
 public:
  explicit PostgresRowSet(PGresult* result) : result_(result), rows_(Pq().ntuples(result)) {}
  ~PostgresRowSet() override { Close(); }

  bool AtEnd() override { return row_ >= rows_; }
  // Rows reached so far, as on the other backends.
  int32_t RowsReached() override { return AtEnd() ? rows_ : row_ + 1; }

  Value Field(std::string_view column) override {
    if (AtEnd()) throw NoCurrentRecordFailure();
    const LibPq& pq = Pq();
    int index = ColumnIndex(column);
    if (pq.getisnull(result_, row_, index)) return Null{};
    std::string_view text(pq.getvalue(result_, row_, index),
                          static_cast<size_t>(pq.getlength(result_, row_, index)));
    switch (pq.ftype(result_, index)) {
      case kBoolOid: return text == "t";
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid:
      case kOidOid: return static_cast<int64_t>(std::strtoll(text.data(), nullptr, 10));
      case kNumericOid:
        // A numeric without a fraction (numeric(10,0), or a sum of integers)
        // stays a whole number; others become doubles, as Access's Double.
        if (text.find_first_not_of("-0123456789") == std::string_view::npos && text.size() < 19)
          return static_cast<int64_t>(std::strtoll(text.data(), nullptr, 10));
        return std::strtod(text.data(), nullptr);
      case kFloat4Oid:
      case kFloat8Oid: return std::strtod(text.data(), nullptr);
      default: return Cp1252FromUtf8(text);
    }
  }

  void Next() override {
    if (AtEnd()) throw NoCurrentRecordFailure();
    ++row_;
  }

  void Close() override {
    if (result_) Pq().clear(result_);
    result_ = nullptr;
  }

 private:
  // Columns are named as the select list names them, without the table
  // ("registro.horas" is "horas"), compared without regard to case.
  int ColumnIndex(std::string_view column) {
    const LibPq& pq = Pq();
    int count = pq.nfields(result_);
    for (int i = 0; i < count; ++i) {
      const char* name = pq.fname(result_, i);
      if (name && column.size() == strlen(name) &&
          strncasecmp(name, column.data(), column.size()) == 0)
        return i;
    }
    throw ItemNotFoundFailure();
  }

  PGresult* result_;
  int rows_;
  int row_ = 0;
};

}  // namespace

std::unique_ptr<RowSet> PostgresRows(PGresult* result) {
  return std::make_unique<PostgresRowSet>(result);
}
