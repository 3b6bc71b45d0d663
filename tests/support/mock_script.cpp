// Reading mock scripts, and answering requests by them.
#include "support/mock_script.hpp"

#include <charconv>
#include <map>
#include <memory>

#include <fmt/format.h>

namespace quellmar::mock {
namespace {

// A '\r' is stripped only at the end, so CRLF script lines read like LF lines. Leading and
// trailing blanks and tabs are both removed.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The first word of |line| and the rest after one separating blank.
std::pair<std::string_view, std::string_view> split_word(std::string_view line) {
  // Only one blank is consumed. In "body  x" the rest is " x", which keeps the leading space of a
  // body piece.
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    return {line, {}};
  }
  return {line.substr(0, blank), line.substr(blank + 1)};
}

template <typename Number>
std::optional<Number> number_of(std::string_view text) {
  Number value{};
  // The whole text must be a number: from_chars takes no leading '+' or whitespace, and a trailing
  // byte fails the end check. For unsigned types a '-' fails, so "delay -" and "cut many" are
  // refused.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) {
      return std::nullopt;
    }
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
      case '"':
        out += text[i];
        break;
      case 'x': {
        // \xHH needs exactly two more characters. For "\x4" (size 3, i at 'x'), i+2 is 3, which is
        // not below the size, so the escape is refused.
        if (i + 2 >= text.size()) {
          return std::nullopt;
        }
        unsigned value = 0;
        const auto [end, error] =
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        // The end check refuses a digit pair that is only partly hex, such as "4g".
        if (error != std::errc() || end != text.data() + i + 3) {
          return std::nullopt;
        }
        out += static_cast<char>(value);
        // Skips the two hex digits. The loop's ++i then moves past the second one.
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// The path of a request target: the query left out, and the scheme and
// authority of an absolute form.
std::string_view path_of(std::string_view target) {
  if (const std::size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    const std::size_t path = target.find('/', scheme + 3);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  return target.substr(0, target.find('?'));
}

}  // namespace

std::expected<Script, std::string> parse_script(std::string_view text) {
  Script script;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    // A last line without '\n' is still read. Blank and comment lines are counted too, so the
    // numbers in messages match the text's own lines.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
    const std::string_view line = trim(raw);
    if (line.empty() || line.starts_with('#')) {
      continue;
    }
    // Messages read "line N: why: line", with the trimmed line at the end.
    const auto fail = [&](std::string_view why) {
      return std::unexpected(fmt::format("line {}: {}: {}", line_number, why, line));
    };
    const auto [word, rest] = split_word(line);
    if (word == "route") {
      const auto [method, path] = split_word(trim(rest));
      // "route GET" leaves the path empty and "route GET x" gives no leading '/', so both fail
      // here.
      if (method.empty() || !path.starts_with('/')) {
        return fail("expected a method and a path");
      }
      script.rules.push_back({std::string(method), std::string(trim(path)), {}});
      continue;
    }
    // Every word other than route attaches to the latest rule, so it needs one before it.
    if (script.rules.empty()) {
      return fail("a route must come first");
    }
    Rule& rule = script.rules.back();
    if (word == "response") {
      const std::optional<unsigned> status = number_of<unsigned>(trim(rest));
      // Any number from 100 to 999 is accepted, so "42" fails and codes without a standard name
      // still parse.
      if (!status || *status < 100 || *status > 999) {
        return fail("expected a status");
      }
      // Appends a default response and sets only its status. Later lines fill in the rest of the
      // latest response.
      rule.responses.emplace_back().status = *status;
      continue;
    }
    if (rule.responses.empty()) {
      return fail("a response must come first");
    }
    Response& response = rule.responses.back();
    if (word == "header") {
      const std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return fail("expected a name, a colon and a value");
      }
      // Name and value are trimmed on both sides of the first colon, so "content-type :
      // application/json" gives the name "content-type". A colon at 0 means an empty name.
      response.headers.push_back(
          {std::string(trim(rest.substr(0, colon))), std::string(trim(rest.substr(colon + 1)))});
    } else if (word == "delay") {
      // A negative count parses. The server only waits when the count is positive.
      const std::optional<long> ms = number_of<long>(trim(rest));
      if (!ms) {
        return fail("expected milliseconds");
      }
      response.head_delay = std::chrono::milliseconds(*ms);
    } else if (word == "body") {
      const std::optional<std::string> body = unescape(rest);
      if (!body) {
        return fail("bad escape");
      }
      // Body lines concatenate with nothing added between them: "{"error":" and " "slow"}\n" make
      // {"error": "slow"} and a line feed.
      response.body += *body;
    } else if (word == "chunk") {
      // The first word is the delay. Everything after one blank is the data, which the line trim
      // only touches at its end.
      const auto [delay, data] = split_word(rest);
      const std::optional<long> ms = number_of<long>(delay);
      const std::optional<std::string> bytes = unescape(data);
      if (!ms || !bytes) {
        return fail("expected milliseconds and data");
      }
      response.chunks.push_back({*bytes, std::chrono::milliseconds(*ms)});
    } else if (word == "raw") {
      const std::optional<std::string> bytes = unescape(rest);
      if (!bytes) {
        return fail("bad escape");
      }
      // Raw lines concatenate like body lines. Setting any raw makes the server send these bytes
      // instead of a response.
      response.raw = response.raw.value_or("") + *bytes;
    } else if (word == "hold") {
      response.hold_chunks = true;
    } else if (word == "cut") {
      const std::optional<std::size_t> bytes = number_of<std::size_t>(trim(rest));
      if (!bytes) {
        return fail("expected a byte count");
      }
      response.cut_after = *bytes;
    } else {
      return fail("unknown word");
    }
  }
  // Every rule must hold at least one response. The handler relies on this when it indexes
  // responses.size() - 1.
  for (const Rule& rule : script.rules) {
    if (rule.responses.empty()) {
      return std::unexpected(fmt::format("route {} {} has no response", rule.method, rule.path));
    }
  }
  return script;
}

Server::Handler script_handler(Script script) {
  // Counts how many times each rule, by index, has answered. It sits behind a shared_ptr so that
  // copies of the returned handler share the count.
  auto served = std::make_shared<std::map<std::size_t, std::size_t>>();
  return [script = std::move(script), served](const RecordedRequest& request) -> Response {
    const std::string_view path = path_of(request.target);
    for (std::size_t i = 0; i < script.rules.size(); ++i) {
      const Rule& rule = script.rules[i];
      // Rules are tried in script order, and the first match answers. The method must match
      // exactly unless the rule's method is "*".
      if ((rule.method == "*" || rule.method == request.method) && rule.path == path) {
        std::size_t& next = (*served)[i];
        // The index is clamped to the last response. With responses 500 and 200, the calls give
        // 500, 200, 200, and so on.
        const Response& response = rule.responses[std::min(next, rule.responses.size() - 1)];
        ++next;
        return response;
      }
    }
    // A request that matches no rule gets a plain-text 404 with the body "no route".
    Response missing;
    missing.status = 404;
    missing.headers = {{"content-type", "text/plain"}};
    missing.body = "no route";
    return missing;
  };
}

}  // namespace quellmar::mock
