/*
 * Searches each header that goes out for internal names and for the server's own marks, and works
 * out why each one is still there. A TraceFinder visits the headers one by one and gathers the
 * traces; the reason is inferred afterwards from the settings, since nothing here follows the
 * rules as they run. The functions at the end turn a trace into a group title or a full warning,
 * and they rely on the finder having filled in the pair or setting that belongs to the reason.
 */
#include "src/preview/traces_left.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "src/rewrite/hostname_search.h"

namespace qf::preview {
namespace {

// The texts the rules themselves put into headers, each with its setting.
struct PutInText {
  // A view of the literals given in the TraceFinder constructor; a trace gets its own copy.
  std::string_view setting;
  std::string text;
};

// Why `left`, which a rule that looks at this header would have taken out,
// is there all the same: some text put in after that rule's turn holds it.
void explain_put_in(std::string_view left, const std::vector<PutInText>& put_in,
                    const RewriteSettings& settings, TraceLeft& trace) {
  // Pairs are asked before settings, and the first one that contains the text wins. With the pair
  // a.int:b.int, a leftover b.int is put down to that pair. The test is containment alone, not
  // whether the pair fired in this header.
  for (std::size_t pair = 0; pair < settings.hostname_map.size(); ++pair) {
    if (settings.hostname_map[pair].to.find(left) != std::string::npos) {
      trace.why = WhyLeft::PublicNameIsInternal;
      trace.pair = pair;
      return;
    }
  }
  for (const PutInText& text : put_in) {
    if (text.text.find(left) != std::string::npos) {
      trace.why = WhyLeft::SettingPutsItIn;
      trace.setting = std::string(text.setting);
      return;
    }
  }
  trace.why = WhyLeft::Unknown;
}

// `text` with every line break and the blanks that fold the next line
// taken out, so that a name split over two lines reads whole.
std::string joined_across_folds(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      // For "mx1.\r\n corp" the loop swallows the line feed and the blank behind the carriage
      // return, giving "mx1.corp". Blanks in front of a line break are kept.
      while (i + 1 < text.size() &&
             (text[i + 1] == '\r' || text[i + 1] == '\n' || text[i + 1] == ' ' ||
              text[i + 1] == '\t')) {
        ++i;
      }
      continue;
    }
    joined += text[i];
  }
  return joined;
}

// Each pair whose `from` occurs in `text`, in pair order.
std::vector<std::size_t> pairs_in(std::string_view text, const HostnameSearch& hostnames) {
  std::vector<std::size_t> pairs;
  // An empty `after` starts with the first pair; each hit then moves the start behind itself, so
  // no pair is listed twice and the loop ends.
  for (std::optional<std::size_t> after;;) {
    const std::optional<HostnameHit> hit = hostnames.first_pair(text, after);
    if (!hit) return pairs;
    pairs.push_back(hit->pair);
    after = hit->pair;
  }
}

// Every match of `pattern` in `text`, left to right.
std::expected<std::vector<std::string_view>, MatchError> matches_of(const MatchPattern& pattern,
                                                                   std::string_view text) {
  // The views point into `text`, so they are good only as long as its characters are.
  std::vector<std::string_view> found;
  MatchSearch search(pattern, text, 1);
  for (std::size_t from = 0; from <= text.size();) {
    auto match = search.find(from);
    if (!match) return std::unexpected(std::move(match.error()));
    if (!*match) break;
    const std::string_view whole = search.group(0);
    // The built-in patterns never match the empty text.
    if (whole.empty()) break;
    found.push_back(whole);
    // The match is a view into `text`, so the pointer difference is its offset. Going on behind
    // its end keeps matches from overlapping.
    from = static_cast<std::size_t>(whole.data() - text.data()) + whole.size();
  }
  return found;
}

// Use one finder per header block: look_at for each header, then take once. The settings and
// patterns are held by reference and must outlive it. Since hostnames_ may point into
// own_hostnames_, a finder must not be copied or moved.
class TraceFinder {
 public:
  TraceFinder(const RewriteSettings& settings, const RewritePatterns& patterns)
      : settings_(settings),
        patterns_(patterns),
        put_in_{{"brand_name", received_brand_text(settings.brand_name)},
                {"messageid_prefix", message_id_start_text(settings.messageid_prefix)},
                {"xmailer_replacement", x_mailer_header_text(settings.xmailer_replacement)}} {
    hostnames_ = patterns.hostnames;
    // Without pairs there is no search for names, even if the caller brought one. Otherwise the
    // caller's search is reused, and one is built here only when none was given.
    if (settings.hostname_map.empty()) {
      hostnames_ = nullptr;
    } else if (hostnames_ == nullptr) {
      hostnames_ = &own_hostnames_.emplace(settings.hostname_map);
    }
  }

  std::expected<void, MatchError> look_at(const HeaderRecord& record) {
    const std::string_view text = record.replacement ? *record.replacement : record.raw;
    header_ = record.name;
    // Duplicates are dropped within one header only, so the list starts empty for each header and
    // the same text in another header is told again.
    found_.clear();
    if (hostnames_ != nullptr) internal_names(text);
    // Both token searches run over every header, not just the one their rule edits, because that
    // is how a token in some other header comes to light.
    if (auto done = tokens(TraceKind::ProductToken, patterns_.received, kReceivedName, text);
        !done) {
      return done;
    }
    if (auto done = tokens(TraceKind::MessageIdPrefix, patterns_.message_id, kMessageIdName, text);
        !done) {
      return done;
    }
    return server_names(record, text);
  }

  std::vector<TraceLeft> take() && { return std::move(traces_); }

 private:
  // Keeps `trace` unless this header has one of its kind and text already.
  void add(TraceLeft trace) {
    // Positions are kept rather than pointers because traces_ may move its elements as it grows.
    // For a repeated text the first reason found stays.
    for (const std::size_t index : found_) {
      if (traces_[index].kind == trace.kind && traces_[index].text == trace.text) return;
    }
    trace.header = std::string(header_);
    found_.push_back(traces_.size());
    traces_.push_back(std::move(trace));
  }

  void internal_names(std::string_view text) {
    const std::vector<std::size_t> pairs = pairs_in(text, *hostnames_);
    for (const std::size_t pair : pairs) {
      TraceLeft trace{.kind = TraceKind::InternalName, .text = settings_.hostname_map[pair].from};
      // With the pairs mx1.corp:mail.example and ws12.corp:mx1.corp, a leftover mx1.corp belongs
      // to pair 0 but was put in by pair 1, so the trace names pair 1.
      explain_put_in(trace.text, put_in_, settings_, trace);
      // The pair names the name that is left; the pair that put it in is
      // the one told.
      if (trace.why != WhyLeft::PublicNameIsInternal) trace.pair = pair;
      add(std::move(trace));
    }
    if (text.find_first_of("\r\n") == std::string_view::npos) return;
    const std::string joined = joined_across_folds(text);
    for (const std::size_t pair : pairs_in(joined, *hostnames_)) {
      // A name already found in the text as it stands has been explained above; only one that
      // appears when the lines are joined is put down to folding.
      if (std::find(pairs.begin(), pairs.end(), pair) != pairs.end()) continue;
      add({.kind = TraceKind::InternalName, .text = settings_.hostname_map[pair].from,
           .why = WhyLeft::Folded, .pair = pair});
    }
  }

  std::expected<void, MatchError> tokens(TraceKind kind, const MatchPattern& pattern,
                                         std::string_view rule_header, std::string_view text) {
    auto found = matches_of(pattern, text);
    if (!found) return std::unexpected(std::move(found.error()));
    for (const std::string_view token : *found) {
      TraceLeft trace{.kind = kind, .text = std::string(token)};
      // A rule that does not look at this header could not have removed the token, so the settings
      // are not searched for a cause.
      if (header_ != rule_header) {
        trace.why = WhyLeft::NoRuleForHeader;
      } else {
        explain_put_in(token, put_in_, settings_, trace);
      }
      add(std::move(trace));
    }
    return {};
  }

  std::expected<void, MatchError> server_names(const HeaderRecord& record,
                                               std::string_view text) {
    // An X-Mailer is judged by its whole text and leaves this function here, so its name is not
    // tested as one of the server's own headers.
    if (record.name == kXMailerName) {
      const auto names_server = patterns_.x_mailer.matches_in(text);
      if (!names_server) return std::unexpected(names_server.error());
      if (!*names_server) return {};
      TraceLeft trace{.kind = TraceKind::XMailer, .text = std::string(text)};
      // The index depends on the order in which the constructor fills put_in_; a new entry must go
      // behind these three.
      const PutInText& replacement = put_in_[2];
      // Only an unaltered replacement counts. If a pair changed it afterwards, the texts differ
      // and the public names are examined instead.
      if (text == replacement.text) {
        trace.why = WhyLeft::SettingPutsItIn;
        trace.setting = std::string(replacement.setting);
      } else {
        // The rule takes out every X-Mailer that names the server: this one
        // came in with a public name, after the rule's turn.
        trace.why = WhyLeft::Unknown;
        for (std::size_t pair = 0; pair < settings_.hostname_map.size(); ++pair) {
          const auto names = patterns_.x_mailer.matches_in(settings_.hostname_map[pair].to);
          if (!names) return std::unexpected(names.error());
          if (*names) {
            trace.why = WhyLeft::PublicNameIsInternal;
            trace.pair = pair;
            break;
          }
        }
      }
      add(std::move(trace));
      return {};
    }
    // The server's own headers: their names name it.
    const auto names_server = patterns_.x_mailer.matches_in(record.name);
    if (!names_server) return std::unexpected(names_server.error());
    if (*names_server) {
      // strip_headers need not be looked up: a removed header does not get this far, so one that
      // is still here was matched by no entry.
      add({.kind = TraceKind::ServerHeader, .text = record.name,
           .why = WhyLeft::NotInStripHeaders});
    }
    return {};
  }

  const RewriteSettings& settings_;
  const RewritePatterns& patterns_;
  const std::vector<PutInText> put_in_;  // brand, Message-ID, X-Mailer, in this order
  std::optional<HostnameSearch> own_hostnames_;
  const HostnameSearch* hostnames_ = nullptr;
  std::string_view header_;
  std::vector<std::size_t> found_;  // the traces of the current header
  std::vector<TraceLeft> traces_;
};

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The wording for ServerHeader leaves out the header name, so both callers treat that kind
// separately and add it themselves.
std::string what_is_left(const TraceLeft& trace) {
  switch (trace.kind) {
    case TraceKind::InternalName: return "the internal name " + trace.text;
    case TraceKind::ProductToken: return "the server's product token " + in_quotes(trace.text);
    case TraceKind::MessageIdPrefix: return "the server's Message-ID prefix " + in_quotes(trace.text);
    case TraceKind::XMailer: return "a value that names the server, " + in_quotes(trace.text);
    case TraceKind::ServerHeader: return "the server's own header";
  }
  return trace.text;
}

// Only the two token kinds are ever given NoRuleForHeader by the finder; the default covers the
// remaining kinds.
std::string rule_of(TraceKind kind) {
  switch (kind) {
    case TraceKind::ProductToken: return "the product token is replaced in Received headers only";
    case TraceKind::MessageIdPrefix:
      return "the prefix is replaced in the Message-ID header only";
    default: return "no rule looks at this header";
  }
}

}  // namespace

std::expected<std::vector<TraceLeft>, MatchError> find_traces_left(
    std::span<const HeaderRecord> delivered, const RewriteSettings& settings,
    const RewritePatterns& patterns) {
  TraceFinder finder(settings, patterns);
  for (const HeaderRecord& record : delivered) {
    // A removed header is not delivered, so whatever it holds is not left behind.
    if (record.removed) continue;
    if (auto looked = finder.look_at(record); !looked) return std::unexpected(looked.error());
  }
  return std::move(finder).take();
}

// The reason is left out, and so is the header except where its name is itself the trace. One name
// left in two headers for two reasons thus falls into one group.
std::string trace_group(const TraceLeft& trace) {
  if (trace.kind == TraceKind::ServerHeader) {
    return "left in the delivered headers: the server's own header " + trace.header;
  }
  return "left in the delivered headers: " + what_is_left(trace);
}

std::string describe_trace(const TraceLeft& trace, const RewriteSettings& settings) {
  std::string text = trace.kind == TraceKind::ServerHeader
                         ? "the server's own header " + trace.header + " goes out: "
                         : trace.header + " still holds " + what_is_left(trace) + ": ";
  const auto pair_text = [&](std::size_t pair) {
    // An out-of-range pair throws here, so the settings must be those the trace was found with.
    // The finder sets a pair for both reasons that read it below.
    const HostnamePair& named = settings.hostname_map.at(pair);
    return named.from + ":" + named.to;
  };
  switch (trace.why) {
    case WhyLeft::PublicNameIsInternal:
      return text + "the public name of the pair " + pair_text(*trace.pair) +
             " puts it in, after the rule for it had its turn";
    case WhyLeft::SettingPutsItIn:
      return text + trace.setting + " puts it in";
    case WhyLeft::Folded:
      return text + "it is split over two lines, where the pair " + pair_text(*trace.pair) +
             " does not match it";
    case WhyLeft::NoRuleForHeader:
      return text + rule_of(trace.kind);
    case WhyLeft::NotInStripHeaders:
      return text + "no strip_headers entry is a prefix of its name";
    case WhyLeft::Unknown:
      break;
  }
  return text + "no rule reached it";
}

}  // namespace qf::preview
