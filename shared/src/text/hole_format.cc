#include "shared/src/text/hole_format.h"

namespace qf {
namespace {

constexpr std::string_view kHole = "{}";

// The literal pieces of `format`: one more than it has holes.
std::vector<std::string_view> literal_pieces(std::string_view format) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t hole = format.find(kHole);
    if (hole == std::string_view::npos) break;
    pieces.push_back(format.substr(0, hole));
    format.remove_prefix(hole + kHole.size());
  }
  pieces.push_back(format);
  return pieces;
}

}  // namespace

std::string fill_holes(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string text;
  const std::string_view* value = values.begin();
  for (;;) {
    const std::size_t hole = format.find(kHole);
    if (hole == std::string_view::npos) break;
    text += format.substr(0, hole);
    if (value != values.end()) text += *value++;
    format.remove_prefix(hole + kHole.size());
  }
  text += format;
  return text;
}

std::optional<std::vector<std::string_view>> match_holes(std::string_view format,
                                                         std::string_view text) {
  const std::vector<std::string_view> pieces = literal_pieces(format);
  const std::string_view first = pieces.front();
  const std::string_view last = pieces.back();
  if (pieces.size() == 1) {
    if (text != first) return std::nullopt;
    return std::vector<std::string_view>{};
  }
  // The first and last pieces are anchored; they may not overlap.
  if (text.size() < first.size() + last.size() || !text.starts_with(first) ||
      !text.ends_with(last)) {
    return std::nullopt;
  }
  std::string_view middle = text.substr(first.size(), text.size() - first.size() - last.size());
  std::vector<std::string_view> values;
  values.reserve(pieces.size() - 1);
  // The leftmost place of each inner piece is the right one: any later
  // place leaves the pieces after it less room, never more.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const std::size_t at = middle.find(pieces[i]);
    if (at == std::string_view::npos) return std::nullopt;
    values.push_back(middle.substr(0, at));
    middle.remove_prefix(at + pieces[i].size());
  }
  values.push_back(middle);
  return values;
}

}  // namespace qf
