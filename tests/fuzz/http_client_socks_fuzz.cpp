// Fuzzes the reading of a SOCKS proxy's replies, whole and as the client
// reads them, in pieces: a reply is found at most once and then at its own
// size, no longer than any reply can be; bytes that are refused stay refused
// for the same reason however many follow; and a whole reply's refusal, if
// any, has a reason.
//
// The input is a byte that picks the reply (method, password check, SOCKS5
// or SOCKS4 CONNECT), a byte whose bits cut the rest into pieces, then the
// proxy's bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "platform/http/client/detail/socks.hpp"

namespace detail = quellmar::http::detail;
using quellmar::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const auto kind = static_cast<detail::SocksReplyKind>(data[0] % 4);
  const std::uint8_t cuts = data[1];
  const std::string_view bytes = quellmar::fuzz::as_text(data + 2, size - 2);

  const auto whole = detail::read_socks_reply(kind, bytes);
  if (whole && *whole) {
    const detail::SocksReply reply = **whole;
    check(reply.size >= 2 && reply.size <= detail::MAX_SOCKS_REPLY, "a reply of no possible size");
    check(reply.size <= bytes.size(), "a reply longer than its bytes");
    check(static_cast<std::uint8_t>(bytes[1]) == reply.code, "a code from elsewhere");
    for (const bool offered : {false, true}) {
      if (auto why = detail::socks_refusal(kind, reply, offered)) {
        check(!why->empty(), "a refusal without a reason");
      }
    }
  }
  if (!whole) {
    check(!whole.error().empty(), "a malformed reply without a reason");
  }

  // Pieces of 1 to 8 bytes, as the cut byte's bits say, read as they arrive.
  std::size_t have = 0;
  for (int piece = 0; have < bytes.size(); ++piece) {
    have = std::min(bytes.size(), have + 1 + ((cuts >> (piece % 8 * 1)) & 7U));
    const auto part = detail::read_socks_reply(kind, bytes.substr(0, have));
    if (!part) {
      check(!whole && whole.error() == part.error(), "a refusal that more bytes took back");
      return 0;
    }
    if (*part) {
      check(whole && *whole && (**part).size == (**whole).size && (**part).code == (**whole).code,
            "a reply that more bytes changed");
      check((**part).size <= have, "a reply longer than what had arrived");
      return 0;
    }
  }
  check(whole && !*whole, "more bytes than a piece gave made a reply or a refusal");
  return 0;
}
