/*
 * Runs a callback in a forked child under another user's ids and carries its findings back to the
 * parent as text. The child drops its ids, encodes what the callback made and writes it to a pipe;
 * the parent reads to the end, reaps the child, then decodes. A line starting with "E" takes the
 * place of findings when the ids cannot be taken. The encoder and decoder must change together,
 * since the field order and the escapes are agreed only between them.
 */
#include "src/check/as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "shared/src/fileio/file_io.h"

namespace qf::check {
namespace {

std::string describe_errno(int error) { return FileError::from_errno(error).describe(); }

// The findings of one check are a few dozen lines; a child that says more
// is not one of ours.
constexpr std::size_t kFindingsTextLimit = 4 * 1024 * 1024;

// Findings travel from the child as lines of tab-separated fields.
std::string escape_field(std::string_view text) {
  // Escaping the backslash too keeps the mapping reversible: a real TAB becomes backslash and "t",
  // while a backslash followed by "t" in the text becomes two backslashes and "t".
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape_field(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    // Any other character after a backslash stands for itself, which is also how a doubled
    // backslash becomes one.
    out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
  }
  return out;
}

char kind_letter(FindingKind kind) {
  switch (kind) {
    case FindingKind::Note:
      return 'N';
    case FindingKind::Warning:
      return 'W';
    case FindingKind::CannotRun:
      return 'C';
  }
  return 'W';
}

}  // namespace

std::string encode_findings(std::span<const Finding> findings) {
  std::string out;
  for (const Finding& finding : findings) {
    out += kind_letter(finding.kind);
    out += '\t';
    out += std::to_string(finding.line) + "\t" + escape_field(finding.file) + "\t" +
           escape_field(finding.message) + "\n";
  }
  return out;
}

std::vector<Finding> decode_findings(std::string_view text) {
  std::vector<Finding> findings;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without LF is still decoded, and taking the whole rest ends the loop.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    std::vector<std::string_view> fields;
    for (std::size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t')) {
      fields.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    // What follows the last TAB is a field too, so three TABs make four fields and an empty line
    // makes one.
    fields.push_back(line);
    if (fields.size() != 4) continue;
    Finding finding;
    finding.kind = fields[0] == "N"   ? FindingKind::Note
                   : fields[0] == "C" ? FindingKind::CannotRun
                                      : FindingKind::Warning;
    // Without leading digits, or with a number too large, from_chars leaves the line number
    // unchanged.
    std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), finding.line);
    finding.file = unescape_field(fields[2]);
    finding.message = unescape_field(fields[3]);
    findings.push_back(std::move(finding));
  }
  return findings;
}

std::string AsUserError::describe() const {
  switch (kind) {
    case Kind::NoPipe:
      return "pipe: " + error.describe();
    case Kind::NoChild:
      return "fork: " + error.describe();
    case Kind::CannotBecome:
      return "cannot become " + user + ": " + error.describe();
    case Kind::DidNotFinish:
      break;
  }
  return "the check as " + user + " did not finish";
}

std::expected<std::vector<Finding>, AsUserError> findings_as_user(
    const HelperUser& user, const std::function<std::vector<Finding>()>& make_findings) {
  using Kind = AsUserError::Kind;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return std::unexpected(AsUserError{Kind::NoPipe, user.name, FileError::last()});
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  // Buffered output must not be written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(AsUserError{Kind::NoChild, user.name, FileError::last()});
  if (pid == 0) {
    // If the child kept this end, its writes to a full pipe would block forever once the parent
    // stopped reading, instead of failing.
    read_end.reset();
    // The user id goes last: once root is given up, the process may no longer change its groups.
    // The chain stops at the first failure, so errno belongs to that call.
    if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
        ::setuid(user.uid) != 0) {
      const std::string failure = "E\t" + escape_field(describe_errno(errno)) + "\n";
      // Should this write fail, exit status 1 still makes the parent report DidNotFinish.
      [[maybe_unused]] auto ignored = write_all(write_end.get(), failure);
      ::_exit(1);
    }
    // Leaving through _exit keeps the child from running the exit handlers it inherited from the
    // parent.
    [[maybe_unused]] auto ignored = write_all(write_end.get(), encode_findings(make_findings()));
    ::_exit(0);
  }
  // The read below sees the end of the pipe only when no write end is open, the parent's own
  // included.
  write_end.reset();
  std::string text;
  // Reading comes before waiting, because a child with more output than the pipe holds cannot exit
  // until someone reads it.
  const auto read = read_descriptor_to_end_into(read_end.get(), text, kFindingsTextLimit);
  // A child that says too much must not wait for a reader that is gone.
  read_end.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // This is tested before the exit status, since such a child exits with 1 and would otherwise
  // count as DidNotFinish. Encoded findings start with N, W or C, so they cannot be mistaken for
  // it.
  if (read && text.starts_with("E\t")) {
    // Drops the two leading characters and the final LF: "E", TAB, "no", LF is 5 long, so 2
    // characters are taken from position 2.
    const std::string reason = unescape_field(std::string_view(text).substr(2, text.size() - 3));
    return std::unexpected(AsUserError{Kind::CannotBecome, user.name, FileError{0, reason}});
  }
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(AsUserError{Kind::DidNotFinish, user.name, {}});
  }
  return decode_findings(text);
}

}  // namespace qf::check
