/*
 * Orders UTF-8 text for SQLite by letters first, then accents, then case. Each string becomes a
 * list of Keys, and CompareGeneral walks both lists once per level, going on to the next level
 * only on a tie, with the bytes as the last resort. RegisterGeneralCollation ties this to one
 * connection, so it must run on each connection before a statement there uses the collation.
 */
#include "storage/sqlite/collation.h"

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "platform/codepage.h"

namespace {

// Sort keys of one character: primary (the letter), secondary (the accent),
// tertiary (the case). A primary of 0 is ignored, as hyphens and apostrophes
// are in the General order.
struct Key {
  // The ranges keep the classes apart: other ASCII from 100 to 227, digits 500 to 509, letters
  // 1000 to 1100, remaining characters from 100000.
  uint32_t primary;
  uint8_t secondary;
  uint8_t tertiary;
};

// Base letters of U+00C0..U+00FF ('*' marks a symbol) and the kind of accent:
// 1 acute, 2 grave, 3 circumflex, 4 diaeresis, 5 tilde, 6 ring, 7 cedilla,
// 8 stroke, 9 other.
constexpr char kLatin1Base[] = "AAAAAA?CEEEEIIIIDNOOOOO*OUUUUY??aaaaaa?ceeeeiiiidnooooo*ouuuuy?y";
constexpr char kLatin1Accent[] = "21354697213421349521354082134199"
                                "21354697213421349521354082134194";

// Both cases share a weight, so case cannot decide at the primary level: b and B are both 1004.
uint32_t LetterWeight(char c) {
  if (c >= 'a' && c <= 'z') return 1000 + (c - 'a') * 4;
  return 1000 + (c - 'A') * 4;
}

// Appends one key, or two for a ligature or similar letter, so that æ sorts among words spelled
// with ae and differs from them only by accent.
void AppendKeys(char32_t c, std::vector<Key>* keys) {
  auto letter = [&](char base, uint8_t accent, bool upper) {
    keys->push_back({LetterWeight(base), accent, static_cast<uint8_t>(upper)});
  };
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return letter(static_cast<char>(c), 0, c <= 'Z');
    if (c >= '0' && c <= '9') return keys->push_back({500 + (c - '0'), 0, 0});
    if (c == '-' || c == '\'') return keys->push_back({0, 0, 0});
    return keys->push_back({static_cast<uint32_t>(c) + 100, 0, 0});  // blanks, punctuation
  }
  switch (c) {
    case 0xC6: letter('a', 9, true); return letter('e', 9, true);   // Æ
    case 0xE6: letter('a', 9, false); return letter('e', 9, false); // æ
    case 0x152: letter('o', 9, true); return letter('e', 9, true);  // Œ
    case 0x153: letter('o', 9, false); return letter('e', 9, false);
    case 0xDF: letter('s', 9, false); return letter('s', 9, false); // ß
    case 0xDE: letter('t', 9, true); return letter('h', 9, true);   // Þ
    case 0xFE: letter('t', 9, false); return letter('h', 9, false);
    case 0x160: return letter('s', 9, true);   // Š
    case 0x161: return letter('s', 9, false);
    case 0x17D: return letter('z', 9, true);   // Ž
    case 0x17E: return letter('z', 9, false);
    case 0x178: return letter('y', 4, true);   // Ÿ
    case 0x2019:
    case 0x2010:
    case 0x2011: return keys->push_back({0, 0, 0});  // typographic apostrophe, hyphens
  }
  if (c >= 0xC0 && c <= 0xFF && kLatin1Base[c - 0xC0] != '*' && kLatin1Base[c - 0xC0] != '?') {
    char base = kLatin1Base[c - 0xC0];
    // For é, U+00E9, index 41 gives base e and accent 1, hence the key 1016, 1, 0.
    return letter(base, static_cast<uint8_t>(kLatin1Accent[c - 0xC0] - '0'), base <= 'Z');
  }
  keys->push_back({100000 + static_cast<uint32_t>(c), 0, 0});
}

std::vector<Key> Keys(std::string_view utf8) {
  std::vector<Key> keys;
  size_t pos = 0;
  while (pos < utf8.size()) AppendKeys(NextCodePoint(utf8, &pos), &keys);
  return keys;
}

// Ignored keys are skipped at each level, so a hyphen in one string does not shift the letters
// compared after it. When one list runs out first, it sorts first.
template <typename Weight>
int CompareLevel(const std::vector<Key>& a, const std::vector<Key>& b, Weight weight) {
  size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && a[i].primary == 0) ++i;
    while (j < b.size() && b[j].primary == 0) ++j;
    if (i == a.size() || j == b.size()) return (i < a.size()) - (j < b.size());
    int wa = weight(a[i]), wb = weight(b[j]);
    if (wa != wb) return wa < wb ? -1 : 1;
    ++i, ++j;
  }
}

// The lengths matter: SQLite does not promise a terminating zero.
int CollationCallback(void*, int na, const void* a, int nb, const void* b) {
  return CompareGeneral(std::string_view(static_cast<const char*>(a), na),
                        std::string_view(static_cast<const char*>(b), nb));
}

}  // namespace

// Jose and José tie on letters and both precede Josef; the accent then puts Jose before José. On
// case alone, lower case comes first.
int CompareGeneral(std::string_view a, std::string_view b) {
  std::vector<Key> ka = Keys(a), kb = Keys(b);
  if (int r = CompareLevel(ka, kb, [](const Key& k) { return int(k.primary); })) return r;
  if (int r = CompareLevel(ka, kb, [](const Key& k) { return int(k.secondary); })) return r;
  if (int r = CompareLevel(ka, kb, [](const Key& k) { return int(k.tertiary); })) return r;
  // Such as co-op and coop, which tie on all three levels; the hyphen's smaller byte puts co-op
  // first.
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0;  // equal only when identical
}

int RegisterGeneralCollation(sqlite3* db) {
  return sqlite3_create_collation(db, kGeneralCollation, SQLITE_UTF8, nullptr, CollationCallback);
}
