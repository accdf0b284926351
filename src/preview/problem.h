// A warning about a message, or why it was not processed, as the preview
// reports it and its summary groups it. Plain values; safe anywhere.
#pragma once

#include <string>
#include <utility>

namespace qf::preview {

// The whole text for this message, and the kind of fault: the same text
// for every message that has it, by which the summary groups them. For a
// text that names nothing of the message itself the two are the same.
// `detail` is what sets this one apart within its kind (the host name of
// a pair's partial match), shown as an example of the kind; empty when
// the messages are the examples.
struct Problem {
  std::string text;
  std::string kind;
  std::string detail;

  friend bool operator==(const Problem&, const Problem&) = default;
};

// Returns a problem whose text names nothing of the message, so that it
// is its own kind.
inline Problem plain_problem(std::string text) {
  Problem problem{text, std::move(text), {}};
  return problem;
}

}  // namespace qf::preview
