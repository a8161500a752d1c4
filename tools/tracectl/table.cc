/*
 * Collects rows of cells and lays them out as aligned text. Rows are cleaned and brought to the
 * column count as they are added; Render then measures everything before it emits the first line,
 * since the last row may hold the widest cell.
 */
#include "tools/tracectl/table.h"

#include <algorithm>

#include "tools/tracectl/values.h"

namespace tracectl {

std::size_t TextWidth(const std::string& utf8) {
  std::size_t width = 0;
  for (char c : utf8) {
    // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is two bytes but
    // has width 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

Table::Table(std::vector<std::string> headers, std::vector<Align> aligns)
    : headers_(std::move(headers)), aligns_(std::move(aligns)) {
  aligns_.resize(headers_.size(), Align::kLeft);
}

void Table::AddRow(std::vector<std::string> cells) {
  // Also cuts surplus cells, so that a row's index is always valid in widths and aligns_.
  cells.resize(headers_.size());
  for (std::string& cell : cells) cell = Printable(cell);
  rows_.push_back(std::move(cells));
}

std::string Table::Render() const {
  std::vector<std::size_t> widths(headers_.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], TextWidth(row[i]));
  };
  measure(headers_);
  for (const auto& row : rows_) measure(row);

  std::string out;
  auto emit = [&](const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Cannot wrap below zero: widths[i] is the maximum over these same rows.
      std::size_t pad = widths[i] - TextWidth(row[i]);
      if (i > 0) line += "  ";
      if (aligns_[i] == Align::kRight) line.append(pad, ' ');
      line += row[i];
      if (aligns_[i] == Align::kLeft) line.append(pad, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  };
  // A table without headings (all empty) is a list of aligned lines.
  if (std::any_of(headers_.begin(), headers_.end(), [](const std::string& h) { return !h.empty(); })) {
    emit(headers_);
  }
  for (const auto& row : rows_) emit(row);
  return out;
}

}  // namespace tracectl
