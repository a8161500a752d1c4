// Plain text tables for people: columns padded to their widest cell (counted
// in characters, not bytes), two blanks between columns, no trailing blanks.
#pragma once

#include <string>
#include <vector>

namespace tracectl {

class Table {
 public:
  enum class Align { kLeft, kRight };

  // Without any heading (all empty) no heading line is shown.
  Table(std::vector<std::string> headers, std::vector<Align> aligns);
  // Cells are UTF-8; control characters are shown as '?'. Missing cells are empty.
  void AddRow(std::vector<std::string> cells);
  std::string Render() const;

 private:
  std::vector<std::string> headers_;
  std::vector<Align> aligns_;
  std::vector<std::vector<std::string>> rows_;
};

// Characters (code points) of UTF-8 text.
std::size_t TextWidth(const std::string& utf8);

}  // namespace tracectl
