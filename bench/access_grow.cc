// access_grow IN.mdb OUT.mdb FACTOR: a larger Access file for the benchmark,
// made from the sample by copying the data pages of the three tables keyed
// by student (alumno, registro, registro_academico) FACTOR-1 times. Each copy
// adds 1000000 * k to matricula, so the copied students have 7- to 9-digit
// IDs that no query reaches: every report stays as it was, while the file,
// and what reading it directly costs, grows. The copies are appended to the
// file, marked in each table's usage map and counted in its definition.
//
// Only for Jet 4 files whose tables use reference usage maps, as the sample
// does; it checks what it relies on and refuses anything else.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kBitsPerMapPage = (kPage - 4) * 8;

std::string file;

uint32_t U16(size_t at) { return uint8_t(file[at]) | uint8_t(file[at + 1]) << 8; }
uint32_t U32(size_t at) { return U16(at) | U16(at + 2) << 16; }
void Put32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = char(v >> (8 * i));
}

[[noreturn]] void Fail(const std::string& why) {
  std::cerr << "access_grow: " << why << "\n";
  std::exit(1);
}

// Offset of the row on a page, or 0 for a deleted or moved row.
size_t RowStart(size_t page, unsigned row) {
  uint32_t entry = U16(page * kPage + 14 + 2 * row);
  if (entry & 0xC000) return 0;
  return page * kPage + (entry & 0x1FFF);
}

struct Table {
  size_t tdef;
  uint32_t matricula_offset;  // of the fixed column, from the row's start
  size_t map_page;            // the reference map's first bitmap page
  std::vector<size_t> data_pages;
};

// The table definition's column named matricula, and where its fixed value
// lies in a row; false when the table has none.
bool FindMatricula(size_t tdef, uint32_t* offset) {
  size_t base = tdef * kPage;
  if (U32(base + 4) != 0) return false;  // definitions over several pages: not needed here
  unsigned columns = U16(base + 45);
  unsigned indexes = U32(base + 51);
  size_t descriptors = base + 63 + indexes * 12;
  size_t name = descriptors + columns * 25;
  for (unsigned c = 0; c < columns; ++c) {
    unsigned length = U16(name);
    std::string text;
    for (unsigned i = 0; i < length; i += 2) text += file[name + 2 + i];
    name += 2 + length;
    if (text == "matricula") {
      size_t d = descriptors + c * 25;
      if (uint8_t(file[d]) != 4 || !(uint8_t(file[d + 15]) & 0x01))
        Fail("matricula is not a fixed Long Integer column");
      *offset = 2 + U16(d + 21);  // after the row's column count
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Fail("usage: access_grow IN.mdb OUT.mdb FACTOR");
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  file = s.str();
  int factor = std::atoi(argv[3]);
  if (file.size() % kPage != 0 || file.size() < 3 * kPage || file[0x14] == 0)
    Fail("not a Jet 4 file of whole pages");
  if (factor < 1 || factor > 2000) Fail("FACTOR must be 1 to 2000");

  size_t pages = file.size() / kPage;
  std::map<size_t, Table> tables;
  for (size_t p = 0; p < pages; ++p) {
    uint32_t offset = 0;
    if (file[p * kPage] != 2 || !FindMatricula(p, &offset)) continue;
    uint32_t map = U32(p * kPage + 55);
    size_t map_row = RowStart(map >> 8, map & 0xFF);
    if (!map_row || file[map_row] != 1) Fail("a table without a reference usage map");
    tables[p] = {p, offset, U32(map_row + 1), {}};
  }
  for (size_t p = 0; p < pages; ++p)
    if (file[p * kPage] == 1 && tables.count(U32(p * kPage + 4)))
      tables[U32(p * kPage + 4)].data_pages.push_back(p);
  if (tables.size() != 3) Fail("expected three tables with a matricula column");

  std::string out = file;
  for (auto& [tdef, table] : tables) {
    uint32_t added = 0;
    for (int k = 1; k < factor; ++k) {
      for (size_t source : table.data_pages) {
        size_t page = out.size() / kPage;
        if (page >= kBitsPerMapPage) Fail("the file would outgrow the first usage map page");
        std::string copy = file.substr(source * kPage, kPage);
        unsigned rows = U16(source * kPage + 12);
        for (unsigned r = 0; r < rows; ++r) {
          size_t start = RowStart(source, r);
          if (!start) continue;
          size_t at = start - source * kPage + table.matricula_offset;
          Put32(copy, at, U32(start + table.matricula_offset) + 1000000u * k);
          ++added;
        }
        out += copy;
        size_t bit = table.map_page * kPage + 4 + page / 8;
        out[bit] = char(uint8_t(out[bit]) | 1 << (page % 8));
      }
    }
    Put32(out, tdef * kPage + 16, U32(tdef * kPage + 16) + added);
  }
  std::ofstream(argv[2], std::ios::binary) << out;
  std::printf("%s: %zu pages, %zu bytes\n", argv[2], out.size() / kPage, out.size());
}
