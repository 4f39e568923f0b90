// Access files for the reader's tests, made from the sample file by small,
// documented byte edits, and the bad files the reader must refuse.
#pragma once

#include <sqlite3.h>

#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/run_cgi.h"

namespace access_fixtures {

inline const std::string& SampleMdb() {
  static const std::string bytes = ReadFileBytes(FixturePath("ssc-sample.mdb"));
  return bytes;
}

inline std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out;
}

// The sample without the table `registro`: its name in the catalog
// (MSysObjects, which holds names as UTF-16LE) becomes "registrX". The
// search skips "registro_academico".
inline std::string WithoutRegistro() {
  std::string bytes = SampleMdb();
  const std::string name = Utf16("registro");
  int edited = 0;
  for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    if (bytes.compare(at + name.size(), 2, Utf16("_")) == 0) continue;
    bytes[at + name.size() - 2] = 'X';
    ++edited;
  }
  if (edited != 1) throw std::runtime_error("the catalog entry of registro was not found");
  return bytes;
}

// The sample whose table `registro` lacks the column `horas`: the first
// definition page naming it (page 32, registro's; registro_academico's
// comes later) says "horaX".
inline std::string WithoutRegistroHoras() {
  std::string bytes = SampleMdb();
  size_t at = bytes.find(Utf16("horas"));
  if (at == std::string::npos || at / 4096 != 32) throw std::runtime_error("horas not on page 32");
  bytes[at + 8] = 'X';
  return bytes;
}

// The sample with 31 bytes of the table definition on page 24 overwritten:
// libmdb 1.0 follows the garbage out of bounds and dies of a segmentation
// fault (found by fuzzing; kept because it makes the reader crash).
inline std::string CrashingLibmdb() {
  static const std::vector<std::pair<int, int>> kEdits = {
      {98332, 161}, {98359, 240}, {98692, 110}, {98711, 252}, {99089, 12},  {99109, 58},
      {99228, 84},  {99318, 231}, {99375, 175}, {99419, 235}, {99531, 143}, {99805, 148},
      {99830, 129}, {99913, 96},  {99950, 47},  {100235, 164}, {100286, 35}, {100293, 238},
      {100309, 130}, {100331, 234}, {100415, 219}, {100632, 54}, {100661, 185}, {100724, 72},
      {101119, 139}, {101193, 49}, {101346, 137}, {101725, 233}, {101985, 154}, {102118, 220},
      {102125, 100}};
  std::string bytes = SampleMdb();
  for (auto [at, value] : kEdits) bytes[at] = static_cast<char>(value);
  return bytes;
}

inline std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// The sample's first page, so that the file passes for an Access file, and
// noise after it.
inline std::string AccessHeaderThenNoise() {
  return SampleMdb().substr(0, 4096) + RandomBytes(SampleMdb().size() - 4096, 5);
}

// The sample with a few bytes of one page overwritten, by a fixed seed.
inline std::string Damaged(unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes = SampleMdb();
  size_t pages = bytes.size() / 4096;
  size_t page = 1 + random() % (pages - 1);
  int count = 1 << (random() % 7);
  for (int i = 0; i < count; ++i)
    bytes[page * 4096 + 8 + random() % 4088] = static_cast<char>(random());
  return bytes;
}

// A SQLite database without the report's tables.
inline void WriteUnrelatedSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

}  // namespace access_fixtures
