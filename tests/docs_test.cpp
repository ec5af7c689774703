// The reference documents against what they describe: the manual page's diagnostics against the
// diagnostics reference, and the maintainer's guide's unit table against the source tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// GRONFEL_SOURCE_DIR has to be defined by the build as the root of the source tree; the documents
// and source folders below are all looked up relative to it.
const fs::path source_dir = GRONFEL_SOURCE_DIR;

// EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns a
// value. A file that does not open therefore fails the test and yields no lines, and the tests
// stop at their own checks for empty results.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream file(path);
  EXPECT_TRUE(file) << "cannot open " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would never end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The arguments of a roff macro line: quoted strings or blank-separated words.
std::vector<std::string> macro_arguments(const std::string& rest) {
  std::vector<std::string> arguments;
  std::size_t at = 0;
  while (at < rest.size()) {
    if (rest[at] == ' ') {
      ++at;
    } else if (rest[at] == '"') {
      // A quoted argument may hold blanks and may be empty. Without a closing quote the argument
      // runs to the end of the line: substr clamps the huge length that npos gives, and the next
      // line moves `at` to the end.
      const std::size_t end = rest.find('"', at + 1);
      arguments.push_back(rest.substr(at + 1, end - at - 1));
      at = end == std::string::npos ? rest.size() : end + 1;
    } else {
      const std::size_t end = std::min(rest.find(' ', at), rest.size());
      arguments.push_back(rest.substr(at, end - at));
      at = end;
    }
  }
  return arguments;
}

// A font macro line (.B, .I, .BI, .IR, ...) as plain text, italic words (the placeholders) in
// capitals, as the diagnostics reference writes them.
std::string rendered(const std::string& line) {
  const std::size_t blank = line.find(' ');
  // The macro's name without its dot is the list of fonts, so `.BI` gives "BI". For a macro
  // without arguments blank is npos, and substr takes the rest of the line.
  const std::string fonts = line.substr(1, blank - 1);
  const std::vector<std::string> arguments =
      macro_arguments(blank == std::string::npos ? "" : line.substr(blank + 1));
  std::string text;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string word = arguments[i];
    // A two-letter macro alternates its fonts from argument to argument and joins them without
    // blanks, while a one-letter macro sets all arguments in one font with blanks between. So `.BI
    // "line " n` becomes "line N", and `.B no data` becomes "no data".
    const char font = fonts.size() == 1 ? fonts[0] : fonts[i % 2];
    if (font == 'I') {
      std::transform(word.begin(), word.end(), word.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    if (fonts.size() == 1 && i > 0) text += ' ';
    text += word;
  }
  text = replace_all(text, "\\(dq", "\"");
  text = replace_all(text, "\\-", "-");
  text = replace_all(text, "\\&", "");
  // The escaped backslash comes last, since the backslash it produces could otherwise form a new
  // escape with the text behind it: `\e-` must give `\-`, not `-`.
  return replace_all(text, "\\e", "\\");
}

// The line after each .TP or .TQ of the manual page's DIAGNOSTICS section.
std::set<std::string> manual_page_diagnostics() {
  std::set<std::string> listed;
  bool in_section = false;
  bool tag_next = false;
  for (const std::string& line : lines_of(source_dir / "docs/gronfel.1")) {
    // Any other .SH heading ends the section, so tagged paragraphs elsewhere in the page are not
    // collected.
    if (line.rfind(".SH", 0) == 0) in_section = line == ".SH DIAGNOSTICS";
    if (!in_section) continue;
    // The flag still describes the previous line here; it has to be used before the next statement
    // sets it for the current one.
    if (tag_next) listed.insert(rendered(line));
    tag_next = line == ".TP" || line == ".TQ";
  }
  return listed;
}

// The code span that starts each row of the reference's diagnostic and warning tables.
std::set<std::string> reference_diagnostics() {
  std::set<std::string> listed;
  bool in_table = false;
  for (const std::string& line : lines_of(source_dir / "docs/diagnostics.md")) {
    if (line == "| diagnostic | cause |" || line == "| warning | cause |") {
      in_table = true;
      continue;
    }
    // The first line that does not start with a bar, an empty one included, ends the table. The
    // dashes row below the header keeps the table open, but has no code span and is skipped by the
    // next check.
    if (line.rfind('|', 0) != 0) in_table = false;
    if (!in_table || line.rfind("| `", 0) != 0) continue;
    const std::size_t end = line.find('`', 3);
    // A bar inside a table cell has to be escaped in Markdown, so `\|` is turned back into the
    // plain bar that the manual page prints.
    listed.insert(replace_all(line.substr(3, end - 3), "\\|", "|"));
  }
  return listed;
}

// Returns the missing lines as indented text in the set's sorted order, empty when nothing is
// missing. Comparing that with "" makes a failure print exactly the lines to add.
std::string lines_missing_from(const std::set<std::string>& listed,
                               const std::set<std::string>& other) {
  std::string missing;
  for (const std::string& line : listed) {
    if (!other.count(line)) missing += "  " + line + "\n";
  }
  return missing;
}

TEST(documents, manual_page_and_diagnostics_reference_list_the_same_lines) {
  const std::set<std::string> manual = manual_page_diagnostics();
  const std::set<std::string> reference = reference_diagnostics();
  // Two empty sets would agree with each other, so a renamed heading or table header would
  // otherwise let the comparison pass without checking anything.
  ASSERT_FALSE(manual.empty());
  ASSERT_FALSE(reference.empty());
  EXPECT_EQ(lines_missing_from(reference, manual), "")
      << "in docs/diagnostics.md, not in the DIAGNOSTICS of docs/gronfel.1";
  EXPECT_EQ(lines_missing_from(manual, reference), "")
      << "in the DIAGNOSTICS of docs/gronfel.1, not in docs/diagnostics.md";
}

// The paths in the first column of the guide's unit table; `DIR/NAME.*` stands for every file
// of that name, `DIR/` for a folder.
std::vector<std::string> unit_table_paths() {
  std::vector<std::string> paths;
  bool in_section = false;
  for (const std::string& line : lines_of(source_dir / "docs/design.md")) {
    // Only second-level headings switch the section; a "### " heading inside it does not match the
    // prefix and leaves it open.
    if (line.rfind("## ", 0) == 0) in_section = line == "## Units and their jobs";
    if (!in_section || line.rfind("| `", 0) != 0) continue;
    const std::string first_cell = line.substr(1, line.find(" |", 1) - 1);
    std::istringstream spans(first_cell);
    // Splitting at the backquotes yields text outside and inside the code spans in turn, and only
    // the inner pieces are kept. The cell "`a.cpp`, `b.cpp`" gives a blank, a.cpp, a comma with a
    // blank, and b.cpp, so a.cpp and b.cpp are listed.
    for (std::string span; std::getline(spans, span, '`');) {
      if (std::getline(spans, span, '`')) paths.push_back(span);
    }
  }
  return paths;
}

bool covers(const std::string& listed, const std::string& file) {
  if (listed.size() > 2 && listed.ends_with(".*")) {
    // The stem keeps its dot: `src/x.*` covers src/x.cpp and src/x.hpp, but not src/xy.cpp. The
    // search for a slash behind the stem keeps out files in deeper folders, whereas an entry
    // ending in a slash covers files at every depth.
    const std::string stem = listed.substr(0, listed.size() - 1);
    return file.rfind(stem, 0) == 0 && file.find('/', stem.size()) == std::string::npos;
  }
  if (listed.ends_with("/")) return file.rfind(listed, 0) == 0;
  return file == listed;
}

// Every file of the library, the program and the public headers, READMEs of folders aside.
std::vector<std::string> source_files() {
  std::vector<std::string> files;
  for (const char* top : {"src", "include"}) {
    for (const auto& entry : fs::recursive_directory_iterator(source_dir / top)) {
      if (entry.is_regular_file() && entry.path().filename() != "README.md") {
        // Forward slashes on every platform, as the guide writes its paths.
        files.push_back(entry.path().lexically_relative(source_dir).generic_string());
      }
    }
  }
  // Directory iteration has no specified order; sorting keeps the failure messages the same from
  // run to run.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(documents, unit_table_lists_every_source_file_and_no_missing_one) {
  const std::vector<std::string> listed = unit_table_paths();
  ASSERT_FALSE(listed.empty()) << "no unit table in docs/design.md";
  const std::vector<std::string> files = source_files();
  std::string unlisted;
  for (const std::string& file : files) {
    const bool found = std::any_of(listed.begin(), listed.end(),
                                   [&](const std::string& path) { return covers(path, file); });
    if (!found) unlisted += "  " + file + "\n";
  }
  EXPECT_EQ(unlisted, "") << "source files that the unit table of docs/design.md does not list";
  std::string missing;
  for (const std::string& path : listed) {
    // A `.*` entry is no real path, so it is looked up among the collected files and must match
    // one under src or include. Other entries only have to exist somewhere in the source tree.
    const bool in_tree =
        path.ends_with(".*")
            ? std::any_of(files.begin(), files.end(),
                          [&](const std::string& file) { return covers(path, file); })
            : fs::exists(source_dir / path);
    if (!in_tree) missing += "  " + path + "\n";
  }
  EXPECT_EQ(missing, "") << "paths in the unit table of docs/design.md that do not exist";
}

}  // namespace
