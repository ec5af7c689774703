#pragma once

#include <string>
#include <utility>
#include <vector>

// The library's summary of a recording as gronfel-info and the page show it.
using summary_fields = std::vector<std::pair<std::string, std::string>>;

// One JSON object, the summary's names as its keys in their order; bytes that are not UTF-8 are
// read as Latin-1, so that the text stays valid JSON.
std::string summary_json(const summary_fields& fields);
// "name: text" a line; a text of several lines (the warnings) continues on lines of its own,
// indented by two blanks; an empty text leaves the line out.
std::string summary_plain(const summary_fields& fields);
