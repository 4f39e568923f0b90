#include "support/pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/kept_pages.h"
#include "support/run_cgi.h"

std::string GoldenPage(const std::string& name) { return KeptPage(name); }

std::string BetweenTemplates(const std::string& page) {
  bool framed = page.size() >= kTopBytes.size() + kBottomBytes.size() &&
                page.compare(0, kTopBytes.size(), kTopBytes) == 0 &&
                page.compare(page.size() - kBottomBytes.size(), kBottomBytes.size(), kBottomBytes) == 0;
  EXPECT_TRUE(framed) << "a kept page without the test site's templates around it";
  if (!framed) return page;
  return page.substr(kTopBytes.size(), page.size() - kTopBytes.size() - kBottomBytes.size());
}

std::string FormBlocks(const std::string& host) {
  return Swapped(BetweenTemplates(GoldenPage("form.html")), "http://example.edu/",
                 "http://" + host + "/");
}

std::string NoticeBlock(const std::string& message) {
  return BetweenTemplates(KeptNoticePage(Cp(message)));
}

std::string UnexpectedErrorBlock(const std::string& code, const std::string& description) {
  return BetweenTemplates(KeptUnexpectedErrorPage(code, Cp(description)));
}

std::string InternalErrorPage(const std::string& failure_text, bool with_header,
                              const std::string& script, const std::string& admin) {
  std::string page = KeptInternalErrorPage(Cp(failure_text), script, admin);
  const std::string header = "Content-Type: text/html; charset=windows-1252\r\n\r\n";
  EXPECT_EQ(page.rfind(header, 0), 0u) << "the kept internal error page lost its header block";
  if (!with_header) page.erase(0, header.size());
  return page;
}

std::string WithSspRowsSorted(const std::string& page) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < page.size();) {
    size_t end = page.find("\r\n", at);
    end = end == std::string::npos ? page.size() : end + 2;
    lines.push_back(page.substr(at, end - at));
    at = end;
  }
  auto heading = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("<u>Servicio Social Profesional (SSP)</u>") != std::string::npos;
  });
  if (heading == lines.end()) return page;
  auto first = heading + 2, last = first;  // behind the heading and its font line
  while (last != lines.end() && last->rfind("<font", 0) != 0 && last->rfind("</font>", 0) != 0)
    ++last;
  std::vector<std::string> rows;
  int number = 0;
  for (auto it = first; it != last; ++it) {
    std::string prefix = std::to_string(++number) + ") ";
    EXPECT_EQ(it->rfind(prefix, 0), 0u) << *it;
    rows.push_back(it->substr(prefix.size()));
  }
  std::sort(rows.begin(), rows.end());
  for (size_t i = 0; i < rows.size(); ++i) first[i] = std::to_string(i + 1) + ") " + rows[i];
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}
