#include "storage/access/access_reader_dump.h"

#include <mdbtools.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "storage/schema.h"
#include "storage/access/access_reader.h"
#include "storage/access/access_reader_frames.h"

namespace {

using access_frames::Writer;

// The reader's outcome other than success: the frame says why, and the
// process ends.
[[noreturn]] void Fail(Writer& out, int32_t code, const std::string& description) {
  out.Byte(access_frames::kFailed);
  out.Number<int32_t>(code);
  out.Bytes(description.data(), description.size());
  out.Flush();
  _exit(0);
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

MdbCatalogEntry* FindObject(MdbHandle* mdb, const char* name) {
  for (unsigned i = 0; i < mdb->num_catalog; ++i) {
    auto* entry = static_cast<MdbCatalogEntry*>(g_ptr_array_index(mdb->catalog, i));
    if (g_ascii_strcasecmp(entry->object_name, name) == 0) return entry;
  }
  return nullptr;
}

int FindColumn(MdbTableDef* table, const char* name) {
  for (unsigned i = 0; i < table->num_cols; ++i) {
    auto* col = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, i));
    if (g_ascii_strcasecmp(col->name, name) == 0) return static_cast<int>(i);
  }
  return -1;
}

void TextCell(Writer& out, char* text) {
  out.Byte(access_frames::kText);
  out.Bytes(text ? text : "", text ? std::strlen(text) : 0);
  g_free(text);
}

// Writes one value as Access holds it: null as null (Yes/No, kept in the null
// mask, is never null), whole numbers as integers, text as UTF-8. Returns
// false when the row's bytes cannot hold a value of the column's type.
bool WriteCell(Writer& out, MdbHandle* mdb, MdbColumn* col, const MdbField& field) {
  if (col->col_type == MDB_BOOL) {
    out.Byte(access_frames::kInteger);
    out.Number<int64_t>(field.is_null ? 0 : 1);
    return true;
  }
  if (field.is_null) {
    out.Byte(access_frames::kNull);
    return true;
  }
  auto* bytes = static_cast<const unsigned char*>(field.value);
  auto integer = [&](int64_t value) {
    out.Byte(access_frames::kInteger);
    out.Number<int64_t>(value);
  };
  auto real = [&](double value) {
    out.Byte(access_frames::kReal);
    out.Number<double>(value);
  };
  switch (col->col_type) {
    case MDB_BYTE:
      if (field.siz < 1) return false;
      integer(bytes[0]);
      return true;
    case MDB_INT:
      if (field.siz < 2) return false;
      integer(static_cast<int16_t>(mdb_get_int16(field.value, 0)));
      return true;
    case MDB_LONGINT:
    case MDB_COMPLEX:
      if (field.siz < 4) return false;
      integer(static_cast<int32_t>(mdb_get_int32(field.value, 0)));
      return true;
    case MDB_FLOAT:
      if (field.siz < 4) return false;
      real(mdb_get_single(field.value, 0));
      return true;
    case MDB_DOUBLE:
      if (field.siz < 8) return false;
      real(mdb_get_double(field.value, 0));
      return true;
    case MDB_MONEY: {
      // A currency value is a count of ten-thousandths.
      if (field.siz < 8) return false;
      int64_t scaled = 0;
      std::memcpy(&scaled, field.value, 8);
      real(static_cast<double>(scaled) / 10000.0);
      return true;
    }
    case MDB_NUMERIC: {
      if (field.siz < 17) return false;
      char* text = mdb_numeric_to_string(mdb, field.start, col->col_scale, col->col_prec);
      char* end = nullptr;
      double value = std::strtod(text, &end);
      bool whole = col->col_scale == 0 && value >= -9e18 && value <= 9e18;
      if (whole) integer(std::strtoll(text, nullptr, 10));
      else real(value);
      g_free(text);
      return true;
    }
    case MDB_TEXT:
    case MDB_MEMO:
    case MDB_DATETIME:
    case MDB_REPID:
      if (col->col_type == MDB_DATETIME && field.siz < 8) return false;
      if (col->col_type == MDB_REPID && field.siz < 16) return false;
      TextCell(out, mdb_col_to_string(mdb, mdb->pg_buf, field.start, col->col_type, field.siz));
      return true;
    case MDB_BINARY:
      out.Byte(access_frames::kBlob);
      out.Bytes(static_cast<const char*>(field.value), static_cast<size_t>(field.siz));
      return true;
    default:
      return false;
  }
}

// Copies one table's rows, in the order the file holds them, and checks that
// as many came out as its definition counts: libmdb passes over a row it
// cannot make sense of, and a damaged page must not pass for fewer rows.
void DumpTable(Writer& out, MdbHandle* mdb, const std::string& path, size_t index,
               const TableColumns& wanted) {
  const std::string name = wanted.table;
  const std::string where = "table " + Quoted(name) + " of the Access database " + Quoted(path);
  MdbCatalogEntry* entry = FindObject(mdb, wanted.table);
  if (!entry)
    Fail(out, kAccessNoTableCode,
         "The Access database " + Quoted(path) + " has no table " + Quoted(name) + ".");
  if (entry->object_type != MDB_TABLE)
    Fail(out, kAccessNoTableCode,
         Quoted(name) + " in the Access database " + Quoted(path) +
             " is not a table of that file (a linked table or a query); point the program at "
             "the file that holds the table.");
  MdbTableDef* table = mdb_read_table(entry);
  if (!table || !mdb_read_columns(table))
    Fail(out, kAccessDamagedCode,
         "Unrecognized database format " + Quoted(path) + ": the definition of table " +
             Quoted(name) + " cannot be read; the file is damaged.");
  std::vector<int> columns;
  for (const char* column : wanted.columns) {
    int i = FindColumn(table, column);
    if (i < 0)
      Fail(out, kAccessNoColumnCode,
           "The " + where + " has no column " + Quoted(column) + ".");
    columns.push_back(i);
  }

  out.Byte(access_frames::kTable);
  out.Byte(static_cast<uint8_t>(index));
  std::vector<MdbField> fields(table->num_cols);
  int64_t rows = 0;
  mdb_rewind_table(table);
  while (mdb_fetch_row(table)) {
    // The bound values do not tell a null from empty text; the row's null
    // mask does. libmdb has just read the row from its current page, so
    // crack it again there to see the mask.
    int start = 0;
    size_t size = 0;
    if (mdb_find_row(mdb, static_cast<int>(table->cur_row) - 1, &start, &size) != 0 ||
        mdb_crack_row(table, start & 0x1fff, size, fields.data()) < 0)
      Fail(out, kAccessDamagedCode,
           "Unrecognized database format " + Quoted(path) + ": a row of table " + Quoted(name) +
               " cannot be read; the file is damaged.");
    size_t row_start = out.Mark();
    out.Byte(access_frames::kRow);
    for (size_t c = 0; c < columns.size(); ++c) {
      auto* col = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, columns[c]));
      if (!WriteCell(out, mdb, col, fields[columns[c]])) {
        out.Rewind(row_start);
        Fail(out, kAccessDamagedCode,
             "Column " + Quoted(wanted.columns[c]) + " of the " + where +
                 " holds a value of a type that cannot be read (type " +
                 std::to_string(col->col_type) + "), or the file is damaged.");
      }
    }
    out.FrameDone();
    ++rows;
  }
  if (rows != static_cast<int64_t>(table->num_rows))
    Fail(out, kAccessDamagedCode,
         "Unrecognized database format " + Quoted(path) + ": table " + Quoted(name) + " holds " +
             std::to_string(table->num_rows) + " rows but " + std::to_string(rows) +
             " could be read; the file is damaged or is being written. Compacting it in Access "
             "may repair it.");
  out.Byte(access_frames::kEndTable);
  out.Number<int64_t>(rows);
  mdb_free_tabledef(table);
}

}  // namespace

void DumpAccessTables(const std::string& path, int out_fd) {
  // What libmdb reads from the environment, fixed: text out of the file as
  // UTF-8, and no debugging options (MDBOPTS can make it dump pages on
  // standard output). MDB_JET3_CHARSET stays: it names the code page of a
  // Jet 3 file whose header does not.
  setenv("MDBICONV", "UTF-8", 1);
  unsetenv("MDBOPTS");
  unsetenv("MDBPATH");
  Writer out(out_fd);
  MdbHandle* mdb = mdb_open(path.c_str(), MDB_NOFLAGS);
  if (!mdb)
    Fail(out, kAccessDamagedCode,
         "Unrecognized database format " + Quoted(path) + ": the file is not an Access database "
         "that can be read.");
  mdb_set_date_fmt(mdb, "%Y-%m-%d %H:%M:%S");
  if (!mdb_read_catalog(mdb, MDB_ANY) || mdb->num_catalog == 0)
    Fail(out, kAccessDamagedCode,
         "Unrecognized database format " + Quoted(path) +
             ": its list of tables cannot be read; the file is damaged.");
  const std::vector<TableColumns>& tables = StudentHoursTables();
  for (size_t i = 0; i < tables.size(); ++i) DumpTable(out, mdb, path, i, tables[i]);
  out.Byte(access_frames::kDone);
  out.Flush();
  mdb_close(mdb);
  _exit(0);
}
