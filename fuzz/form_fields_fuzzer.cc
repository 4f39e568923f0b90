// The form decoding: SplitFieldPairs, UrlDecode and FieldValue together.
//
// Two readings of each input. First the bytes as a form text (behind an
// optional field name and a NUL): the table, the failure and the looked-up
// value must be those of the reference model. A text that starts with "#" is
// split into a table that already holds 32760 empty fields, as the query
// string's fields come behind the body's, so that the upper bound of the
// table falls among its own. Then the bytes as a list of fields, which a
// browser could have encoded in many spellings (%41 or %41's lower-case twin,
// "+" or %20, literal bytes): the text must split back into exactly those
// fields.
//
// Each run leaves the heap as it found it (the tables are emptied before it
// returns): libFuzzer runs an input a second time, looking for a leak,
// whenever it allocates more than it frees.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "gateway/form_fields.h"
#include "gateway/request.h"
#include "platform/failure.h"
#include "reference.h"

namespace {

// The table of the text being checked; entry 0 stays empty.
std::vector<FieldPair> pairs;

// Entry 0 and the empty fields in front of a "#" text.
constexpr size_t kFilledSlots = 1 + 32760;
// Entry 0 and the slots up to the upper bound of 32767: all a table keeps.
constexpr size_t kSlotsKept = 32768;

// The tables of the "#" texts, the program's and the model's, kept from run
// to run in blocks of exactly kSlotsKept slots: refilling them costs no page
// faults, and a slot written past the upper bound still falls outside the
// program's block. Between runs they hold their first kFilledSlots slots,
// which each run's table check has seen empty.
template <typename Pair>
std::vector<Pair>& FilledTable() {
  static std::vector<Pair>* table = [] {
    auto* t = new std::vector<Pair>;
    t->reserve(kSlotsKept);
    t->resize(kFilledSlots);
    return t;
  }();
  return *table;
}

void ResetTable() {
  pairs.assign(1, FieldPair{});
}

// Gives the table entry 0 and 32760 empty fields.
void ResetFilledTable() {
  pairs.swap(FilledTable<FieldPair>());
}

// Empties the table, and hands the kept block back.
void ReleaseTable(bool filled) {
  if (filled) {
    std::vector<FieldPair>& table = FilledTable<FieldPair>();
    pairs.swap(table);
    FUZZ_CHECK(table.capacity() == kSlotsKept, "the table outgrew its upper bound");
    table.resize(kFilledSlots);
  }
  std::vector<FieldPair>().swap(pairs);
}

FUZZ_NO_COVERAGE void CheckTable(const std::vector<RefPair>& want, const std::string& text) {
  const std::vector<FieldPair>& got = pairs;
  FUZZ_CHECK(got.size() == want.size(),
             "text " + Escaped(text) + ": " + std::to_string(got.size()) + " slots, want " +
                 std::to_string(want.size()));
  for (size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(got[i].name == want[i].name && got[i].value == want[i].value,
               "text " + Escaped(text) + ", slot " + std::to_string(i) + ": got " +
                   Escaped(got[i].name) + " = " + Escaped(got[i].value) + ", want " +
                   Escaped(want[i].name) + " = " + Escaped(want[i].value));
  }
}

void CheckLookup(const std::vector<RefPair>& table, const std::string& name,
                 const std::string& text) {
  std::optional<std::string> want = RefFieldValue(table, name);
  std::optional<std::string> got;
  try {
    got = FieldValue(pairs, name);
  } catch (const Failure& failure) {
    FUZZ_CHECK(failure.code() == kOverflowCode, "FieldValue failed with " + failure.description());
  }
  FUZZ_CHECK(got == want, "text " + Escaped(text) + ", FieldValue(" + Escaped(name) + ") = " +
                              (got ? Escaped(*got) : "overflow") + ", want " +
                              (want ? Escaped(*want) : "overflow"));
}

void CheckFormText(const std::string& input) {
  std::string name = "Matricula";
  std::string text = input;
  size_t nul = input.find('\0');
  if (nul != std::string::npos && nul <= 24) {
    name = input.substr(0, nul);
    text = input.substr(nul + 1);
  }
  bool filled = !text.empty() && text[0] == '#';
  if (filled) {
    text.erase(0, 1);
    ResetFilledTable();
  } else {
    ResetTable();
  }
  bool decoded = true;
  try {
    SplitFieldPairs(pairs, text);
  } catch (const Failure& failure) {
    FUZZ_CHECK(failure.code() == kUrlDecodeCode &&
                   failure.description() == "Invalid data passed to UrlDecode() function.",
               "unexpected failure " + std::to_string(failure.code()) + " " +
                   failure.description());
    decoded = false;
  }
  std::vector<RefPair> small_model(1);
  std::vector<RefPair>& want = filled ? FilledTable<RefPair>() : small_model;
  bool want_decoded = RefSplitFieldPairs(text, &want);
  FUZZ_CHECK(decoded == want_decoded,
             "text " + Escaped(text) + (decoded ? " decoded" : " failed to decode"));
  CheckTable(want, text);
  CheckLookup(want, name, text);
  if (filled) want.resize(kFilledSlots);
  ReleaseTable(filled);
}

// Whether a field before the i-th has its name.
FUZZ_NO_COVERAGE bool NamedBefore(const std::vector<RefPair>& fields, size_t i) {
  for (size_t k = 1; k < i; ++k)
    if (fields[k].name == fields[i].name) return true;
  return false;
}

// A byte as a browser or a hand-written client might spell it.
void AppendEncoded(FuzzedDataProvider* p, unsigned char c, std::string* out) {
  static const char kUpper[] = "0123456789ABCDEF";
  static const char kLower[] = "0123456789abcdef";
  bool must_escape = c == '%' || c == '+' || c == '&' || c == '=';
  switch (p->ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      if (!must_escape) {
        *out += static_cast<char>(c);
        return;
      }
      [[fallthrough]];
    case 1:
      if (c == ' ') {
        *out += '+';
        return;
      }
      [[fallthrough]];
    case 2:
      *out += '%';
      *out += kUpper[c >> 4];
      *out += kUpper[c & 15];
      return;
    default:
      *out += '%';
      *out += kLower[c >> 4];
      *out += kLower[c & 15];
  }
}

void CheckEncodedFields(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  std::vector<RefPair> fields(1);
  std::string text;
  while (p.remaining_bytes() > 0 && fields.size() <= 64) {
    RefPair field;
    // Names drawn from few letters so that some of them meet in FieldValue.
    field.name = p.ConsumeBool() ? std::string(p.ConsumeBool() ? "Matricula" : "mATRICULA")
                                 : p.ConsumeRandomLengthString(8);
    field.value = p.ConsumeRandomLengthString(24);
    if (fields.size() > 1) text += '&';
    for (unsigned char c : field.name) AppendEncoded(&p, c, &text);
    text += '=';
    for (unsigned char c : field.value) AppendEncoded(&p, c, &text);
    fields.push_back(field);
  }
  ResetTable();
  try {
    SplitFieldPairs(pairs, text);
  } catch (const Failure&) {
    FUZZ_CHECK(false, "the encoded text " + Escaped(text) + " failed to decode");
  }
  CheckTable(fields, text);
  // Each name once (half of them are one of two spellings): a lookup depends
  // on the table and the name alone, and each costs a pass over the table.
  bool matricula_seen = false;
  for (size_t i = 1; i < fields.size(); ++i) {
    if (NamedBefore(fields, i)) continue;
    CheckLookup(fields, fields[i].name, text);
    matricula_seen |= fields[i].name == "Matricula";
  }
  if (!matricula_seen) CheckLookup(fields, "Matricula", text);
  ReleaseTable(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckFormText(std::string(reinterpret_cast<const char*>(data), size));
  CheckEncodedFields(data, size);
  return 0;
}
