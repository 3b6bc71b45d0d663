/*
 * Checks the text view of MessageContent: to_text, its fmt formatting and display, contains, and
 * to_lowercase. The cases cover plain text and part lists that mix texts with the image part
 * below. They fix how parts are joined and that images add nothing. They also show that
 * lowercasing works per text part and leaves the structure and the image parts as they were.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat/types.hpp"

namespace quellmar::chat {
namespace {

// URL and detail are uppercase, so a lowercasing that touched image parts would break the
// equalities below.
const ContentPart IMAGE = ContentPart::image({"HTTP://X/IMG.PNG", "HIGH"});

TEST(TextView, TextsAndPartsJoinedByOneLineFeed) {
  struct Case {
    std::string_view name;
    MessageContent content;
    std::string_view text;
  };
  // Texts are joined by one line feed. Image parts add neither text nor a separator, so images
  // alone give the empty string. An empty text part still adds its line feed, as in "A\n\nB" and
  // "\nX".
  const Case cases[] = {
      {"plain text", MessageContent::text("a\nb"), "a\nb"},
      {"empty text", MessageContent::text(""), ""},
      {"no parts", MessageContent::parts({}), ""},
      {"images only", MessageContent::parts({IMAGE, IMAGE}), ""},
      {"image between texts",
       MessageContent::parts({ContentPart::text("A"), IMAGE, ContentPart::text("B")}), "A\nB"},
      {"empty text part between texts",
       MessageContent::parts(
           {ContentPart::text("A"), ContentPart::text(""), ContentPart::text("B")}),
       "A\n\nB"},
      {"empty text part first",
       MessageContent::parts({ContentPart::text(""), ContentPart::text("X")}), "\nX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.content.to_text(), c.text);
    // display writes the same text, unpadded even when a width is asked for.
    EXPECT_EQ(fmt::format("{}", c.content), c.text);
    EXPECT_EQ(fmt::format("{:>40}", c.content), c.text);
    // display appends to the sink rather than replacing it, which the leading "<" shows.
    std::string sink = "<";
    c.content.display(sink);
    EXPECT_EQ(sink, "<" + std::string(c.text));
  }
}

TEST(TextView, ContainsIsAByteWiseSubstringTest) {
  const MessageContent empty_text = MessageContent::text("");
  const MessageContent no_parts = MessageContent::parts({});
  const MessageContent two_parts =
      MessageContent::parts({ContentPart::text("run l"), IMAGE, ContentPart::text("s now")});
  struct Case {
    std::string_view name;
    const MessageContent& content;
    std::string_view needle;
    bool expected;
  };
  const MessageContent ends_in_ls = MessageContent::text("please ls");
  const MessageContent ls_blank = MessageContent::text("please ls ");
  const MessageContent error = MessageContent::text("Error here");
  const MessageContent precomposed = MessageContent::text("caf\xc3\xa9");
  const MessageContent combining = MessageContent::text("cafe\xcc\x81");
  // contains searches to_text's output byte by byte, with no case folding or Unicode
  // normalization. So the precomposed and combining spellings never match each other, and text
  // from two parts matches only across the line feed between them.
  const Case cases[] = {
      {"empty needle in empty text", empty_text, "", true},
      {"empty needle in no parts", no_parts, "", true},
      {"needle in empty text", empty_text, "a", false},
      {"needle in no parts", no_parts, "a", false},
      {"blank ends the needle", ends_in_ls, "ls ", false},
      {"blank present", ls_blank, "ls ", true},
      {"case-sensitive", error, "error", false},
      {"exact case", error, "Error", true},
      {"precomposed is not e and accent", precomposed, "e\xcc\x81", false},
      {"e and accent is not precomposed", combining, "\xc3\xa9", false},
      {"across parts only through the line feed", two_parts, "l\ns", true},
      {"parts do not touch", two_parts, "ls", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.content.contains(c.needle), c.expected);
  }
}

TEST(TextView, LowercaseKeepsTheAlternativeAndImageParts) {
  const MessageContent error = MessageContent::text("Error HERE");
  EXPECT_TRUE(error.to_lowercase().contains("error"));
  EXPECT_EQ(error.to_lowercase(), MessageContent::text("error here"));

  const MessageContent parts =
      MessageContent::parts({ContentPart::text("ABC"), IMAGE, ContentPart::text("\xc3\x80")});
  // Lowercasing maps each text part in place, also for a non-ASCII letter, and keeps the image
  // part and the order and count of parts.
  EXPECT_EQ(parts.to_lowercase(), MessageContent::parts({ContentPart::text("abc"), IMAGE,
                                                         ContentPart::text("\xc3\xa0")}));
  EXPECT_EQ(MessageContent::parts({}).to_lowercase(), MessageContent::parts({}));
}

TEST(TextView, FinalSigmaDoesNotReachAcrossParts) {
  // "ΟΔΟΣ" as one text ends in final sigma; split before its sigma, the lone
  // sigma of the second part is not at the end of a word of its own text.
  const std::string word = "\xce\x9f\xce\x94\xce\x9f\xce\xa3";
  EXPECT_EQ(MessageContent::text(word).to_lowercase(),
            MessageContent::text("\xce\xbf\xce\xb4\xce\xbf\xcf\x82"));
  EXPECT_EQ(MessageContent::parts(
                {ContentPart::text(word.substr(0, 6)), ContentPart::text(word.substr(6))})
                .to_lowercase(),
            MessageContent::parts(
                {ContentPart::text("\xce\xbf\xce\xb4\xce\xbf"), ContentPart::text("\xcf\x83")}));
}

}  // namespace
}  // namespace quellmar::chat
