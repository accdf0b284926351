/*
 * Builds each message by appending to a single string in wire order: header lines, an empty line,
 * then filler body. Three of the four message builders start from the same typical header block,
 * while the uniform one writes only its own numbered headers. The body step measures the whole
 * message rather than the body, so it has to run last, after the headers and the empty line are in
 * place. The settings and the configuration text at the end repeat the host names and header
 * prefix used in those headers, so these strings have to change together.
 */
#include "bench/sample_messages.h"

#include <algorithm>
#include <string_view>

namespace qf::bench {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// Zero-padded decimal, so generated lines keep one length.
std::string padded(std::size_t value, std::size_t width) {
  // A value wider than `width` is kept whole: with width 5, 7 gives "00007" but 123456 stays six
  // digits.
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

void append_body(std::string& message, std::size_t total_size) {
  // The literal is split after \xBC because a hex escape takes every hex digit that follows, and
  // "fe" would be read as part of it.
  static constexpr std::string_view kLine =
      "Die Quartalszahlen liegen bei, bitte bis Freitag pr\xC3\xBC"
      "fen und freigeben. Danke!";
  while (message.size() < total_size) {
    const std::size_t room = total_size - message.size();
    // With no space for text plus CR LF, dots fill the last one or two bytes so the size comes out
    // exact. A full line takes 80 bytes, so 81 missing bytes become one line and one dot.
    if (room <= kCrLf.size()) {
      message.append(room, '.');
      break;
    }
    const std::size_t take = std::min(kLine.size(), room - kCrLf.size());
    message.append(kLine.substr(0, take));
    message.append(kCrLf);
  }
}

}  // namespace

std::string typical_header_lines() {
  return "Return-Path: <alice@example.org>\r\n"
         "Received: from mx1.corp.internal (mx1.corp.internal [10.0.0.5])\r\n"
         "\tby relay.corp.internal (Tessmark PRO v24.5.2) with ESMTP id 4F2A1B;\r\n"
         "\tTue, 09 Jan 2024 08:05:03 +0100\r\n"
         "Received: from client.example.org ([192.0.2.10])\r\n"
         "\tby mx1.corp.internal (Tessmark PRO v24.5.2) with ESMTPSA id 9C31D0;\r\n"
         "\tTue, 09 Jan 2024 08:05:02 +0100\r\n"
         "Message-ID: <vexio-20240109080503.4F2A1B@mx1.corp.internal>\r\n"
         "Date: Tue, 09 Jan 2024 08:05:01 +0100\r\n"
         "From: Alice Example <alice@example.org>\r\n"
         "To: Bob Example <bob@example.com>\r\n"
         "Subject: =?UTF-8?Q?Quartalszahlen_f=C3=BCr_Q4?=\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "X-Mailer: Tessmark Mail Server v24.5.2\r\n"
         "X-Tessmark-Spam-Score: 0.1\r\n"
         "X-Originating-IP: [192.0.2.10]\r\n"
         "X-Priority: 3\r\n";
}

std::string typical_message(std::size_t total_size) {
  std::string message;
  message.reserve(total_size);
  message = typical_header_lines();
  message += kCrLf;
  // Nothing is cut: if the headers and empty line already reach `total_size`, no body is added and
  // the result may be longer.
  append_body(message, total_size);
  return message;
}

std::string many_headers_message(std::size_t header_count) {
  // Must equal the number of headers in typical_header_lines(), or the total is off. A
  // `header_count` of 15 or less adds none.
  constexpr std::size_t kTypicalCount = 15;
  std::string message = typical_header_lines();
  for (std::size_t i = kTypicalCount; i < header_count; ++i) {
    const std::string number = padded(i, 5);
    if (i % 10 == 0) {
      // data() is usable as a C string here only because kCrLf views a whole literal, which ends
      // in NUL.
      message += "Received: from h" + number + ".corp.internal by mx1.corp.internal" +
                 " (Tessmark PRO v24.5.2) id " + number + kCrLf.data();
    } else {
      message += "X-Trace-" + number + ": hop " + number + " via 198.51.100.7 id 4F2A1B ttl=7" +
                 kCrLf.data();
    }
  }
  message += kCrLf;
  // The size argument is computed before the call, so the body is exactly 1024 bytes.
  append_body(message, message.size() + 1024);
  return message;
}

const char* header_shape_name(HeaderShape shape) {
  switch (shape) {
    case HeaderShape::Plain: return "plain";
    case HeaderShape::Stripped: return "stripped";
    case HeaderShape::Hostname: return "host-name";
    case HeaderShape::UnicodeName: return "unicode-name";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::string uniform_headers_message(HeaderShape shape, std::size_t header_count) {
  std::string message;
  for (std::size_t i = 0; i < header_count; ++i) {
    const std::string number = padded(i, 5);
    switch (shape) {
      case HeaderShape::Plain:
        message += "X-Trace-" + number + ": hop " + number + " via 198.51.100.7 id 4F2A1B ttl=7";
        break;
      case HeaderShape::Stripped:
        message += "X-Tessmark-Trace-" + number + ": hop " + number + " via 198.51.100.7 ttl=7";
        break;
      case HeaderShape::Hostname:
        message += "X-Relay-" + number + ": hop " + number + " via mx1.corp.internal ttl=7";
        break;
      case HeaderShape::UnicodeName:
        message += "X-Pr\xC3\xBC" "fung-" + number + ": hop " + number + " via 198.51.100.7 ttl=7";
        break;
    }
    message += kCrLf;
  }
  message += kCrLf;
  append_body(message, message.size() + 1024);
  return message;
}

std::string folded_header_message(std::size_t header_size) {
  std::string message = typical_header_lines();
  const std::size_t header_start = message.size();
  message += "References: <vexio-000000.4F2A1B@mx1.corp.internal>";
  // The size is tested before each 42-byte continuation, so the header may overshoot: for 100 it
  // grows from 51 to 93 to 135 bytes.
  for (std::size_t i = 1; message.size() - header_start < header_size; ++i) {
    message += "\r\n <vexio-" + padded(i, 6) + ".4F2A1B@mx1.corp.internal>";
  }
  // The first CR LF ends the folded header, the second is the empty line before the body.
  message += kCrLf;
  message += kCrLf;
  append_body(message, message.size() + 1024);
  return message;
}

RewriteSettings benchmark_settings() {
  RewriteSettings settings;
  settings.modify_files = true;
  settings.strip_headers = {"x-tessmark-"};
  settings.hostname_map = {{"mx1.corp.internal", "mail.example.com"},
                           {"relay.corp.internal", "relay.example.com"}};
  return settings;
}

std::string benchmark_config_text(int log_level) {
  return "modify_files = true\n"
         "strip_headers = x-tessmark-\n"
         "hostname_map = mx1.corp.internal:mail.example.com, "
         "relay.corp.internal:relay.example.com\n"
         "log_level = " +
         std::to_string(log_level) + "\n";
}

}  // namespace qf::bench
