// The compact JSON writer.
#include "platform/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace quellmar::json {
namespace {

// The escape of each byte: 0 for none, 'u' for \u00xx, else the letter after
// the backslash.
constexpr std::array<char, 256> ESCAPES = [] {
  std::array<char, 256> table{};
  for (int byte = 0; byte < 0x20; ++byte) {
    table[byte] = 'u';
  }
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

// Whether a byte of |word| may need an escape (below 0x20, '"' or '\\'): never
// false for a word that has one, so text is skipped eight bytes at a time and
// the table decides, byte by byte, only where this says yes.
constexpr bool may_need_escape(std::uint64_t word) noexcept {
  constexpr std::uint64_t ONES = 0x0101010101010101;
  constexpr std::uint64_t HIGH = 0x8080808080808080;
  // A byte below |n| (at most 0x80) sets its high bit in the result.
  const auto below = [](std::uint64_t w, std::uint64_t n) { return (w - ONES * n) & ~w & HIGH; };
  return (below(word, 0x20) | below(word ^ (ONES * '"'), 1) | below(word ^ (ONES * '\\'), 1)) != 0;
}

// The shortest round-trip decimal of a finite, non-zero magnitude: its
// significant digits and the decimal exponent of the first one.
struct Decimal {
  std::array<char, 32> digits{};
  int count = 0;
  int exponent = 0;
};

template <typename Float>
Decimal shortest_decimal(Float magnitude) {
  // "d[.ddd]e[+-]xx" from std::to_chars gives the shortest digits that read
  // back as the same value, the closest of them on a tie.
  std::array<char, 64> text{};
  const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), magnitude,
                                       std::chars_format::scientific);
  Decimal decimal;
  const char* cursor = text.data();
  for (; cursor != end && *cursor != 'e'; ++cursor) {
    if (*cursor != '.') {
      decimal.digits[decimal.count++] = *cursor;
    }
  }
  // Skip 'e'; from_chars takes the sign '-' but not '+'.
  ++cursor;
  if (*cursor == '+') {
    ++cursor;
  }
  std::from_chars(cursor, end, decimal.exponent);
  (void)ec;
  return decimal;
}

void append_zeros(std::string& out, int count) {
  if (count > 0) {
    out.append(static_cast<std::size_t>(count), '0');
  }
}

template <typename Float>
void write_float(std::string& out, Float value, int lowest_plain, int highest_plain) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  const Decimal decimal = shortest_decimal(value);
  const std::string_view digits(decimal.digits.data(), static_cast<std::size_t>(decimal.count));
  const int g = decimal.exponent;
  if (g < lowest_plain || g > highest_plain) {
    out.push_back(digits.front());
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.push_back(g < 0 ? '-' : '+');
    write_u64(out, static_cast<std::uint64_t>(std::abs(g)));
  } else if (g < 0) {
    out += "0.";
    append_zeros(out, -g - 1);
    out.append(digits);
  } else if (g + 1 >= decimal.count) {
    out.append(digits);
    append_zeros(out, g + 1 - decimal.count);
    out += ".0";
  } else {
    const auto units = static_cast<std::size_t>(g + 1);
    out.append(digits.substr(0, units));
    out.push_back('.');
    out.append(digits.substr(units));
  }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!may_need_escape(word)) {
        i += sizeof word;
        continue;
      }
    }
    const char escape = ESCAPES[static_cast<unsigned char>(text[i])];
    if (escape != 0) {
      out.append(text.substr(run, i - run));
      run = i + 1;
      out.push_back('\\');
      if (escape == 'u') {
        const auto byte = static_cast<unsigned char>(text[i]);
        out += "u00";
        out.push_back(HEX_DIGITS[byte >> 4]);
        out.push_back(HEX_DIGITS[byte & 0xF]);
      } else {
        out.push_back(escape);
      }
    }
    ++i;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void write_f32(std::string& out, float value) {
  write_float(out, value, -6, 12);
}

void write_f64(std::string& out, double value) {
  write_float(out, value, -5, 15);
}

void write_u64(std::string& out, std::uint64_t value) {
  std::array<char, 24> text{};
  const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value);
  (void)ec;
  out.append(text.data(), end);
}

void write_i64(std::string& out, std::int64_t value) {
  std::array<char, 24> text{};
  const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value);
  (void)ec;
  out.append(text.data(), end);
}

namespace {

using detail::Tag;

struct Member {
  std::string_view key;
  const std::uint64_t* value;
};

void write_words(std::string& out, const std::uint64_t* at, const detail::Strings* strings);

void write_member(std::string& out, bool first, std::string_view key, const std::uint64_t* value,
                  const detail::Strings* strings) {
  if (!first) {
    out.push_back(',');
  }
  write_string(out, key);
  out.push_back(':');
  write_words(out, value, strings);
}

// Members are kept in the order they were read: written here by key, each
// repeated key with its last value.
void write_object(std::string& out, const std::uint64_t* at, const detail::Strings* strings) {
  const std::uint64_t* const end = at + detail::payload_of(*at);
  const auto key_at = [strings](const std::uint64_t* member) {
    return detail::load_string(strings, detail::payload_of(*member));
  };
  const auto next = [](const std::uint64_t* member) {
    return member + 1 + detail::extent(member + 1);
  };
  out.push_back('{');
  // Most objects come with their keys ascending already and need no list.
  bool ascending = true;
  for (const std::uint64_t *member = at + 1, *previous = nullptr; member != end;
       previous = member, member = next(member)) {
    if (previous != nullptr && !(key_at(previous) < key_at(member))) {
      ascending = false;
      break;
    }
  }
  if (ascending) {
    for (const std::uint64_t* member = at + 1; member != end; member = next(member)) {
      write_member(out, member == at + 1, key_at(member), member + 1, strings);
    }
  } else {
    // Objects of a few members are sorted in place on the stack.
    constexpr std::size_t ON_STACK = 16;
    std::array<Member, ON_STACK> few{};
    std::vector<Member> many;
    std::size_t count = 0;
    for (const std::uint64_t* member = at + 1; member != end; member = next(member)) {
      const Member entry{key_at(member), member + 1};
      if (count < ON_STACK) {
        few[count] = entry;
      } else {
        if (count == ON_STACK) {
          many.assign(few.begin(), few.end());
        }
        many.push_back(entry);
      }
      ++count;
    }
    const std::span<Member> members =
        count <= ON_STACK ? std::span<Member>(few.data(), count) : std::span<Member>(many);
    const auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
    if (count <= ON_STACK) {
      // Insertion keeps equal keys in their order, as stable_sort does,
      // without its buffer.
      for (std::size_t i = 1; i < count; ++i) {
        for (std::size_t j = i; j > 0 && by_key(members[j], members[j - 1]); --j) {
          std::swap(members[j], members[j - 1]);
        }
      }
    } else {
      std::stable_sort(members.begin(), members.end(), by_key);
    }
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) {
        continue;
      }
      write_member(out, first, members[i].key, members[i].value, strings);
      first = false;
    }
  }
  out.push_back('}');
}

void write_words(std::string& out, const std::uint64_t* at, const detail::Strings* strings) {
  const ValueRef value(at, strings);
  switch (detail::tag_of(*at)) {
    case Tag::Null:
      out += "null";
      return;
    case Tag::False:
      out += "false";
      return;
    case Tag::True:
      out += "true";
      return;
    case Tag::Unsigned:
    case Tag::UnsignedWide:
      write_u64(out, *value.as_u64());
      return;
    case Tag::Signed:
    case Tag::SignedWide:
      write_i64(out, *value.as_i64());
      return;
    case Tag::Float:
    case Tag::FloatWide:
      write_f64(out, *value.as_f64());
      return;
    case Tag::String:
      write_string(out, *value.as_string());
      return;
    case Tag::Array: {
      const std::uint64_t* const end = at + detail::payload_of(*at);
      out.push_back('[');
      for (const std::uint64_t* element = at + 1; element != end;
           element += detail::extent(element)) {
        if (element != at + 1) {
          out.push_back(',');
        }
        write_words(out, element, strings);
      }
      out.push_back(']');
      return;
    }
    case Tag::Object:
      write_object(out, at, strings);
      return;
  }
}

}  // namespace

void write(std::string& out, ValueRef value) {
  write_words(out, value.words(), value.strings());
}

void write(std::string& out, const Value& value) {
  write(out, value.ref());
}

std::string to_string(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace quellmar::json
