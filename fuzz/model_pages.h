// The request harness's model of the pages: each built line by line from
// the texts the program must write, apart from the kept pages that the test
// suite compares, so that the fuzzer checks the program against a second,
// independent reading of those texts.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

// UTF-8 text in the program's code page; the harness defines it.
std::string Cp(const std::string& utf8);

// Joins the lines, each with CR LF; the texts are UTF-8 and come out in the
// program's code page.
std::string Lines(std::initializer_list<std::string> lines);
std::string Lines(const std::vector<std::string>& lines);

std::string OpenBlock();
std::string CloseBlock();

// The internal error page, with its header block when it begins the response.
std::string InternalErrorPage(const std::string& failure_text, bool with_header,
                              const std::string& script = "/cgi-bin/quilmaro/quilmaro.exe",
                              const std::string& admin = "admin@example.edu");

std::string NoticeBlock(const std::string& message, const std::string& host = "example.edu");
std::string UnexpectedErrorBlock(const std::string& code, const std::string& description,
                                 const std::string& host = "example.edu");
std::string FormBlocks(const std::string& host = "example.edu");

// One hours section: its rows ("100 horas en X") numbered from 1, and its
// total, or no rows for the not-registered line.
struct SectionRows {
  std::vector<std::string> rows;
  int total = 0;
};
std::string StudentBlock(const std::string& name, const std::string& id);
std::string CommunitySection(const SectionRows& section);
std::string ProfessionalSection(const SectionRows& section, int grand_total,
                                const std::string& host = "example.edu");
std::string Report(const std::string& name, const std::string& id, const SectionRows& ssc,
                   const SectionRows& ssp);
